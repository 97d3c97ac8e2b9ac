"""The pytest plugin: a `vurda_cassette` fixture that records the agent once and replays it.

Installed with the package (entry point `pytest11`), and inactive unless a test
asks for the fixture. The cassette of a test is `cassettes/<module>/<test>.jsonl`
beside its file; the marker `@pytest.mark.vurda_cassette("name")` names another
one in that folder, and its keyword `redact=[patterns]` keeps secrets out of it.
`--vurda-record` chooses what happens:

- `none` (the default): replay only; a test without its cassette fails, saying
  how to record it;
- `once`: replay the cassette when it exists, else record it;
- `new`: replay what the cassette holds, record the calls it does not;
- `all`: record every call afresh, the old cassette thrown away.

While recording, the real agent is the one `VURDA_BIN` named before the test
(`codex` on PATH without it).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from vurda.cassette import record_env, replay_env

_MODES = ("none", "once", "new", "all")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vurda", "vurda cassettes")
    group.addoption(
        "--vurda-record",
        dest="vurda_record",
        choices=_MODES,
        default="none",
        help="record mode of vurda_cassette: none (replay only, the default), once, new or all",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "vurda_cassette(name=None, *, redact=()): the cassette of the vurda_cassette fixture, "
        "cassettes/<module>/<name>.jsonl beside the test, and patterns kept out of it",
    )


@dataclass
class CassetteUse:
    """What the `vurda_cassette` fixture set up: the cassette, and whether this run records it.

    `env` holds the variables it set in os.environ; a stream given its own
    `env=` must carry them, since the stand-in reads them in the agent's environment.
    """

    path: Path
    mode: str
    recording: bool
    env: dict[str, str] = field(default_factory=dict)


def _file_name(name: str) -> str:
    """A test's name as a file name: parametrised ids keep their text, other characters become "_"."""
    return re.sub(r"[^A-Za-z0-9_.\-\[\]]", "_", name)


@pytest.fixture
def vurda_cassette(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> CassetteUse:
    """Points VURDA_BIN at vurda-replay, or at vurda-record, for the test's cassette."""
    mode: str = request.config.getoption("vurda_record")
    marker = request.node.get_closest_marker("vurda_cassette")
    name = marker.args[0] if marker is not None and marker.args else request.node.name
    redact = list(marker.kwargs.get("redact", ())) if marker is not None else []
    test_file = Path(str(request.node.path))
    path = test_file.parent / "cassettes" / test_file.stem / f"{_file_name(name)}.jsonl"
    agent = os.environ.get("VURDA_BIN") or "codex"
    state = tmp_path / "vurda-replay-state"
    if mode == "none" and not path.exists():
        pytest.fail(
            f"no cassette {path}: record it with `pytest --vurda-record=once {request.node.nodeid}` "
            "(the real agent runs once; VURDA_BIN names it, else codex on PATH)",
            pytrace=False,
        )
    if mode == "all" and path.exists():
        path.unlink()
    recording = mode in ("new", "all") or (mode == "once" and not path.exists())
    if recording:
        path.parent.mkdir(parents=True, exist_ok=True)
        variables = record_env(path, agent=agent, redact=redact, new_only=mode == "new", state=state)
    else:
        variables = replay_env(path, state=state)
        if redact:
            variables["VURDA_REDACT"] = "\n".join(redact)
    for variable, value in variables.items():
        monkeypatch.setenv(variable, value)
    return CassetteUse(path=path, mode=mode, recording=recording, env=variables)
