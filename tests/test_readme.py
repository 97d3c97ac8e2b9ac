"""The examples of README.md, run as they are written there.

- The `pycon` blocks are one interactive session, in reading order, against the
  example agent from the repository root; their output must match exactly.
- Each `python` block is a test module of the reader's own, run by pytest.
- The `sh` blocks are commands of the repository: the scripts they start must exist.
- Each `console` block is a shell transcript from the repository root: each `$ ` line is a
  command, and the lines after it are its output (standard output and error), exactly.
- Each `py` block is an excerpt of a program under examples/, which is tested on its own.
"""

import doctest
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.DOTALL | re.MULTILINE)
AGENT_VARIABLES = ("VURDA_BIN", "VURDA_FAKE_RESULT", "VURDA_SKIP_AUTH")


def blocks(language):
    """(line number of the block's first line, text) of each block in that language."""
    text = README.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, match.start(2)) + 1, match.group(2))
        for match in FENCE.finditer(text)
        if match.group(1) == language
    ]


def test_readme_session(monkeypatch):
    monkeypatch.chdir(ROOT)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    session = {"__name__": "README"}
    report = []
    try:
        for line, text in blocks("pycon"):
            block = parser.get_doctest(text, session, f"README.md, block at line {line}", str(README), line - 1)
            runner.run(block, out=report.append, clear_globs=False)
            # Names defined in one block are seen by the next.
            session = block.globs
    finally:
        # The session sets the variables itself; the fixture in conftest.py restores the caller's.
        for name in AGENT_VARIABLES:
            os.environ.pop(name, None)
    assert runner.tries > 0, "README.md has no pycon examples"
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize(("line", "text"), blocks("python"), ids=lambda value: f"line {value}")
def test_readme_test_module(line, text, tmp_path):
    module = tmp_path / f"test_readme_line_{line}.py"
    module.write_text(text, encoding="utf-8")
    # The environment holds no VURDA_* variable (see conftest.py): the module sets its own.
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(module)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    assert completed.returncode == 0, completed.stdout


@pytest.mark.parametrize(("line", "text"), blocks("console"), ids=lambda value: f"line {value}")
def test_readme_transcript(line, text):
    commands = []
    for row in text.splitlines():
        if row.startswith("$ "):
            commands.append((row[2:], []))
        else:
            commands[-1][1].append(row)
    # `python` is the interpreter running the tests, whose environment has vurda.
    env = {key: value for key, value in os.environ.items() if key not in AGENT_VARIABLES}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    for command, output in commands:
        done = subprocess.run(
            ["/bin/sh", "-c", command],
            cwd=ROOT,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=60,
            check=False,
        )
        assert (done.returncode, done.stdout.splitlines()) == (0, output), f"README.md, block at line {line}"


def test_readme_commands_exist():
    """A command starts with a script of the repository, or runs one with python."""
    missing = []
    for line, text in blocks("sh"):
        for command in text.splitlines():
            words = shlex.split(command)
            if "/" in words[0]:
                script = ROOT / words[0]
                if not (script.is_file() and os.access(script, os.X_OK)):
                    missing.append(f"README.md, block at line {line}: {words[0]} is not an executable file")
            elif words[0] == "python" and words[1].endswith(".py") and not (ROOT / words[1]).is_file():
                missing.append(f"README.md, block at line {line}: {words[1]} does not exist")
    assert not missing, "\n".join(missing)


def test_readme_excerpts_are_the_examples_own():
    """A `py` block is an excerpt of a program under examples/, word for word."""
    examples = [path.read_text(encoding="utf-8") for path in (ROOT / "examples").glob("*.py")]
    stale = [line for line, text in blocks("py") if not any(text in example for example in examples)]
    assert blocks("py"), "README.md has no excerpts"
    assert not stale, f"README.md: the excerpts at lines {stale} are in no program of examples/"
