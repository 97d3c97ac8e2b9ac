"""Checks that the interpreters vurda claims, builds for and tests on agree.

    python python_versions.py CIBUILDWHEEL PROJECT [MINOR ...]
        checks PROJECT/pyproject.toml: its "Python :: 3.N" classifiers, its
        requires-python, the CPython identifiers cibuildwheel selects with its
        [tool.cibuildwheel] on each platform of the workflow, and the minors
        the local test scripts look for (MINOR ...) must name the same
        interpreters, from the oldest supported to the newest release the
        given cibuildwheel knows.
    python python_versions.py --self-test CIBUILDWHEEL PROJECT [MINOR ...]
        also checks wrong copies of that pyproject.toml, one fault each, and
        fails unless each is caught.

Runs in a venv that holds cibuildwheel (and so `packaging`); Python 3.11 or
later for tomllib.
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

import tomllib
from packaging.specifiers import SpecifierSet
from packaging.version import Version

# The platforms the wheel workflow builds on.
PLATFORMS = ("linux", "macos")
CLASSIFIER = re.compile(r"Programming Language :: Python :: 3\.(\d+)$")
CPYTHON = re.compile(r"cp3(\d+)(t?)-")


def identifiers(cibuildwheel, project, platform):
    """The build identifiers cibuildwheel selects for the project on the platform."""
    done = subprocess.run(
        [cibuildwheel, "--print-build-identifiers", "--platform", platform, str(project)],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        sys.exit(f"cibuildwheel --print-build-identifiers --platform {platform} failed:\n{done.stderr}")
    return done.stdout.split()


def newest_release(cibuildwheel):
    """The newest CPython minor that cibuildwheel builds without its prerelease switch."""
    with tempfile.TemporaryDirectory() as scratch:
        Path(scratch, "pyproject.toml").write_text('[tool.cibuildwheel]\nbuild = ["cp3*"]\n')
        found = [int(m.group(1)) for i in identifiers(cibuildwheel, scratch, "linux") if (m := CPYTHON.match(i))]
    return max(found)


def disagreements(cibuildwheel, project, minors, newest):
    """Every way in which the project's interpreters disagree, as sentences; [] if they agree."""
    pyproject = tomllib.loads(Path(project, "pyproject.toml").read_text())
    classified = sorted(
        int(m.group(1)) for c in pyproject["project"].get("classifiers", []) if (m := CLASSIFIER.match(c))
    )
    problems = []
    if not classified:
        return ["no 'Programming Language :: Python :: 3.N' classifiers"]
    claimed = set(classified)
    oldest = min(classified)
    wanted = set(range(oldest, newest + 1))
    if claimed != wanted:
        problems.append(
            f"the classifiers name 3.{{{','.join(map(str, classified))}}}, "
            f"not every minor from 3.{oldest} to 3.{newest}, the newest release cibuildwheel knows"
        )

    requires = SpecifierSet(pyproject["project"].get("requires-python", ""))
    admitted = {minor for minor in range(0, newest + 1) if Version(f"3.{minor}.99") in requires}
    if admitted != set(range(oldest, newest + 1)):
        problems.append(f"requires-python {str(requires)!r} does not admit exactly 3.{oldest} and later")

    for platform in PLATFORMS:
        selected = identifiers(cibuildwheel, project, platform)
        free_threaded = sorted(i for i in selected if (m := CPYTHON.match(i)) and m.group(2))
        if free_threaded:
            problems.append(f"{platform}: free-threaded builds, which take no abi3 wheel: {' '.join(free_threaded)}")
        tested = {int(m.group(1)) for i in selected if (m := CPYTHON.match(i)) and not m.group(2)}
        others = sorted(i for i in selected if not CPYTHON.match(i))
        if tested != claimed:
            problems.append(
                f"{platform}: cibuildwheel tests on 3.{{{','.join(map(str, sorted(tested)))}}}, "
                f"the classifiers name 3.{{{','.join(map(str, classified))}}}"
            )
        if others:
            problems.append(f"{platform}: builds other than CPython's: {' '.join(others)}")

    if minors and set(minors) != claimed:
        problems.append(
            f"the test scripts look for 3.{{{','.join(map(str, sorted(minors)))}}}, "
            f"the classifiers name 3.{{{','.join(map(str, classified))}}}"
        )
    return problems


def wrong_copies(text):
    """(fault, text of pyproject.toml with that fault) for the self-test."""
    newest = max(int(m) for m in re.findall(r'"Programming Language :: Python :: 3\.(\d+)"', text))
    yield (
        "a classifier missing",
        text.replace(f'  "Programming Language :: Python :: 3.{newest}",\n', ""),
    )
    yield (
        "a classifier too many",
        text.replace(
            f'  "Programming Language :: Python :: 3.{newest}",\n',
            f'  "Programming Language :: Python :: 3.{newest}",\n'
            f'  "Programming Language :: Python :: 3.{newest + 1}",\n',
        ),
    )
    yield ("requires-python raised", re.sub(r'requires-python = "[^"]*"', 'requires-python = ">=3.10"', text))
    yield ("the newest interpreter not tested", text.replace(f'"cp3{newest}-*"', '"cp39-*"'))
    yield ("free-threaded builds", text.replace(f'"cp3{newest}-*"', f'"cp3{newest}*"'))


def self_test(cibuildwheel, project, minors, newest):
    """Fails unless each wrong copy of the project's pyproject.toml is caught."""
    text = Path(project, "pyproject.toml").read_text()
    missed = []
    for fault, wrong in wrong_copies(text):
        if wrong == text:
            sys.exit(f"self-test: could not make the copy with {fault}: pyproject.toml changed shape")
        with tempfile.TemporaryDirectory() as scratch:
            Path(scratch, "pyproject.toml").write_text(wrong)
            problems = disagreements(cibuildwheel, scratch, minors, newest)
        print(f"self-test, {fault}: {'; '.join(problems) or 'NOT CAUGHT'}")
        if not problems:
            missed.append(fault)
    if missed:
        sys.exit(f"self-test: not caught: {', '.join(missed)}")
    wrong_minors = minors[:-1]
    if minors and not disagreements(cibuildwheel, project, wrong_minors, newest):
        sys.exit("self-test: the test scripts' minors without the newest were not caught")
    print("self-test: every wrong copy caught")


def main(argv):
    testing = argv[:1] == ["--self-test"]
    if testing:
        argv = argv[1:]
    if len(argv) < 2:
        sys.exit(__doc__)
    cibuildwheel, project, minors = argv[0], Path(argv[1]), [int(minor) for minor in argv[2:]]
    newest = newest_release(cibuildwheel)
    if testing:
        self_test(cibuildwheel, project, minors, newest)
    problems = disagreements(cibuildwheel, project, minors, newest)
    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(
        f"the classifiers, requires-python, cibuildwheel's builds on {' and '.join(PLATFORMS)} "
        f"and the test scripts agree, up to 3.{newest}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
