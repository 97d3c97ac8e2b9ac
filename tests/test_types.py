"""What an IDE and a type checker see: the stubs against a user's program, and the docstrings.

The type checkers are installed by the full run (scripts/test) alone; without them those
tests are skipped.
"""

import ast
import importlib
import inspect
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vurda

PACKAGE = Path(vurda.__file__).parent

# What users write: the environment as os gives it, subprocess's constants, no stderr at
# all, and a realistic AgentError for their own tests. Run below as well: what the stubs
# accept, the package accepts.
GOOD_PROGRAM = """
import asyncio
import os
import subprocess
from typing import Optional

import vurda


def summary() -> int:
    with vurda.stream("x", env=dict(os.environ), stderr=None, timeout=60) as agent:
        events = list(agent)
    with vurda.stream("x", env=os.environ, stderr=subprocess.DEVNULL) as agent:
        events += list(agent)
    with vurda.stream("x", env={b"PATH": b"/bin"}, stderr=subprocess.PIPE) as agent:
        events += list(agent)
    error = vurda.AgentError("codex exited with exit status: 3", returncode=3, stderr=b"out of credit\\n")
    code: int = error.returncode
    tail: Optional[bytes] = error.stderr
    result, _ = vurda.run("x", json_events=False)
    vurda.auth()

    async def follow() -> list[object]:
        async with vurda.astream("x", env=os.environ, stderr=None) as stream:
            return [event async for event in stream]

    events += asyncio.run(follow())
    return len(events) + code + len(tail or b"") + (result is None)


print(summary())
"""

# A mode that does not exist: the stubs must refuse it, or they check nothing.
BAD_PROGRAM = """
import vurda

vurda.stream("x", stderr="loud")
"""


def checker(name):
    found = shutil.which(name, path=os.path.dirname(sys.executable))
    if found is None:
        pytest.skip(f"{name} is not installed (the full run installs it)")
    return found


def checker_environment():
    """This interpreter's venv as the active one: pyright finds its packages there."""
    env = dict(os.environ)
    env["VIRTUAL_ENV"] = sys.prefix
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def check(tool, program, tmp_path):
    source = tmp_path / "user.py"
    source.write_text(textwrap.dedent(program))
    if tool == "mypy":
        command = [checker("mypy"), "--strict", "--cache-dir", str(tmp_path / "cache"), str(source)]
    else:
        command = [checker("pyright"), "--pythonpath", sys.executable, str(source)]
    # From the folder of the program: the checkers see the installed package, not the sources.
    return subprocess.run(command, cwd=tmp_path, env=checker_environment(), capture_output=True, text=True, timeout=240)


@pytest.mark.parametrize("tool", ["mypy", "pyright"])
def test_stubs_accept_what_users_write_and_refuse_a_wrong_mode(tool, tmp_path):
    good = check(tool, GOOD_PROGRAM, tmp_path)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = check(tool, BAD_PROGRAM, tmp_path)
    assert bad.returncode != 0
    assert "user.py:4" in bad.stdout, bad.stdout


def test_what_the_stubs_accept_runs(tmp_path):
    agent = tmp_path / "codex"
    agent.write_text('#!/bin/sh\necho oops >&2\necho \'{"type":"turn.result","result":null}\'\n')
    agent.chmod(0o755)
    env = {**os.environ, "VURDA_BIN": str(agent)}
    env.pop("VURDA_SKIP_AUTH", None)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(GOOD_PROGRAM)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    # 4 events, returncode 3, 14 bytes of stderr, a None result.
    assert done.stdout == "22\n"


def test_pyright_verifies_the_package(tmp_path):
    done = subprocess.run(
        [checker("pyright"), "--pythonpath", sys.executable, "--verifytypes", "vurda", "--verbose"],
        cwd=tmp_path,
        env=checker_environment(),
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 0, done.stdout
    assert "Type completeness score: 100%" in done.stdout
    ours = [line for line in done.stdout.splitlines() if ("warning:" in line or "error:" in line) and '"vurda.' in line]
    assert ours == []


def stub_docstrings(module):
    """{qualified name: docstring} of every function, method, property and class in the module's stub."""
    tree = ast.parse((PACKAGE / f"{module}.pyi").read_text())
    found = {}

    def visit(nodes, prefix):
        for node in nodes:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                found[prefix + node.name] = ast.get_docstring(node)
                if isinstance(node, ast.ClassDef):
                    visit(node.body, f"{prefix}{node.name}.")

    visit(tree.body, "")
    return found


def runtime_object(module, name):
    found = importlib.import_module(f"vurda.{module}")
    for part in name.split("."):
        owner = found
        found = inspect.getattr_static(owner, part) if inspect.isclass(owner) else getattr(owner, part)
    return found


def words(text):
    return " ".join(text.split())


STUBBED = [
    (module, name)
    for module in ("_stream", "_astream", "_vurda")
    for name in stub_docstrings(module)
    # Iteration is the interpreter's own slot, documented by the interpreter.
    if name not in ("Stream.__iter__", "Stream.__next__")
]


@pytest.mark.parametrize(("module", "name"), STUBBED, ids=[f"{module}.{name}" for module, name in STUBBED])
def test_every_stubbed_name_is_documented_alike_in_the_stub_and_at_run_time(module, name):
    stub_doc = stub_docstrings(module)[name]
    assert stub_doc, f"{module}.{name} has no docstring in its stub"
    runtime = runtime_object(module, name)
    if module == "_vurda":
        # The functions of _vurda carry their text signature alone: IDEs read the stub.
        assert runtime.__doc__ is None
        return
    assert words(inspect.getdoc(runtime) or "") == words(stub_doc)


def test_every_parameter_of_the_starts_is_described():
    for start in (vurda.stream, vurda.astream):
        lines = inspect.getdoc(start).splitlines()
        described = {line.split(":")[0].strip() for line in lines if line.startswith("    ") and line[4] != " "}
        assert set(inspect.signature(start).parameters) <= described, start


def test_agent_error_is_documented_and_takes_its_facts_as_keywords():
    assert "returncode" in vurda.AgentError.__doc__
    assert "stderr" in vurda.AgentError.__doc__
    error = vurda.AgentError("codex exited with exit status: 3", returncode=3, stderr=b"oops")
    assert (str(error), error.returncode, error.stderr) == ("codex exited with exit status: 3", 3, b"oops")
    assert isinstance(error, RuntimeError)


@pytest.mark.parametrize("module", ["vurda", "vurda._stream", "vurda._astream", "vurda._agent_error"])
def test_everything_of_ours_has_a_docstring_at_run_time(module):
    found = importlib.import_module(module)
    assert found.__doc__
    missing = []
    for name, value in vars(found).items():
        if not (inspect.isclass(value) or callable(value)) or name in ("auth", "run"):
            continue  # run and auth: documented in their stub (tested above)
        if getattr(value, "__module__", None) not in ("vurda", module):
            continue
        if not value.__doc__:
            missing.append(name)
        if inspect.isclass(value):
            missing += [
                f"{name}.{member}"
                for member, attribute in vars(value).items()
                if (callable(attribute) or isinstance(attribute, property) or inspect.isdatadescriptor(attribute))
                and member not in ("__weakref__", "__dict__")
                and not inspect.ismemberdescriptor(attribute)  # a slot: its class says what it holds
                and not attribute.__doc__
            ]
    assert missing == []
