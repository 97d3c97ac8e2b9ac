"""Cassettes: what an agent did, recorded once and replayed in tests.

A cassette is a file of JSON lines (docs/cassettes.md): a first line naming its
version, then interactions, each its arguments, the pieces of its standard
output and standard error with their times, and its end. The commands
`vurda-record` and `vurda-replay`, installed with the package, stand in for the
agent (`VURDA_BIN`) to record one or to replay it; `stream(..., record=PATH)`
records from the stream itself. This module finds those commands, gives the
environment that chooses them, writes cassettes by hand (`Cassette`) and reads
them back (`interactions`).
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import signal as signals
import sysconfig
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from importlib.metadata import PackageNotFoundError, distribution
from pathlib import Path
from typing import Any, Union

__all__ = [
    "REPLAY_MISS_STATUS",
    "Cassette",
    "Interaction",
    "interactions",
    "program",
    "record_env",
    "replay_env",
]

# The exit status of vurda-replay when no interaction matches (or the cassette
# cannot be read); its standard error says why.
REPLAY_MISS_STATUS = 86

VERSION = 1

_PathLike = Union[str, "os.PathLike[str]"]
_Bytes = Union[str, bytes]
_NO_RESULT: Any = object()


_programs: dict[str, str] = {}


def program(name: str) -> str:
    """The path of the installed command `name` ("vurda-record" or "vurda-replay")."""
    if name not in _programs:
        _programs[name] = _find_program(name)
    return _programs[name]


def _find_program(name: str) -> str:
    try:
        files = distribution("vurda").files or []
    except PackageNotFoundError:
        files = []
    for file in files:
        if file.name == name:
            return str(Path(str(file.locate())).resolve())
    found = Path(sysconfig.get_path("scripts")) / name
    if found.is_file():
        return str(found)
    on_path = shutil.which(name)
    if on_path is None:
        raise FileNotFoundError(f"{name} is not installed: it comes with the vurda package")
    return on_path


def replay_env(
    cassette: _PathLike, *, timing: str | float | None = None, state: _PathLike | None = None
) -> dict[str, str]:
    """The variables that make vurda replay `cassette`: put them in os.environ.

    `timing` is None (at once), "recorded", or a factor of the recorded times
    (0.5 is twice as fast). With `state`, a file of the interactions played,
    each interaction is played once, in the cassette's order; without it,
    every call plays the first interaction its arguments match.
    """
    variables = {"VURDA_BIN": program("vurda-replay"), "VURDA_CASSETTE": os.fspath(cassette)}
    if timing is not None:
        variables["VURDA_REPLAY_TIMING"] = str(timing)
    if state is not None:
        variables["VURDA_REPLAY_STATE"] = os.fspath(state)
    return variables


def record_env(
    cassette: _PathLike,
    *,
    agent: str | None = None,
    redact: Iterable[str] = (),
    new_only: bool = False,
    state: _PathLike | None = None,
) -> dict[str, str]:
    """The variables that make vurda record into `cassette` what `agent` does.

    `agent` is the real agent (default: `codex` on PATH). Each pattern of
    `redact` (a regular expression, ECMAScript syntax) is replaced by
    "[REDACTED]" in the arguments, the output and the standard error before
    they reach the file. With `new_only`, calls that the cassette holds
    already are replayed from it and only the others recorded.
    """
    variables = {"VURDA_BIN": program("vurda-record"), "VURDA_CASSETTE": os.fspath(cassette)}
    if agent is not None:
        variables["VURDA_RECORD_BIN"] = agent
    patterns = list(redact)
    if patterns:
        variables["VURDA_REDACT"] = "\n".join(patterns)
    if new_only:
        variables["VURDA_RECORD_MODE"] = "new"
    if state is not None:
        variables["VURDA_REPLAY_STATE"] = os.fspath(state)
    return variables


def _bytes_member(name: str, data: bytes) -> dict[str, str]:
    try:
        return {name: data.decode("utf-8")}
    except UnicodeDecodeError:
        return {f"{name}_base64": base64.b64encode(data).decode("ascii")}


def _as_bytes(data: _Bytes) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def _line(record: Mapping[str, Any]) -> str:
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"


class Cassette:
    """Writes a cassette by hand: each `add()` appends one interaction that
    vurda-replay plays as an agent would, to `run`, `auth`, `stream` and `astream`.

    >>> Cassette("cassettes/hello.jsonl").add("Say hello", result={"reply": "hi"})  # doctest: +SKIP
    """

    def __init__(self, path: _PathLike) -> None:
        self.path: Path = Path(path)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        if not self.path.exists() or self.path.stat().st_size == 0:
            self.path.write_text(_line({"vurda_cassette": VERSION}), encoding="utf-8")

    def add(
        self,
        prompt: str | None = None,
        *,
        events: Sequence[Any] = (),
        result: Any = _NO_RESULT,
        output: _Bytes | None = None,
        stderr: _Bytes = b"",
        exit_code: int = 0,
        signal: int | None = None,
        stopped: bool = False,
        delay: float | Sequence[float] = 0.0,
        json_events: bool = True,
        json_result: bool = True,
        args: Sequence[str] = (),
        argv: Sequence[str] | None = None,
    ) -> Cassette:
        """Appends one interaction; returns the cassette, for chaining.

        The interaction answers the arguments that `run(prompt, json_events,
        json_result)` and `stream(prompt, json_result=..., args=args)` give
        the agent, or exactly `argv` (`["login"]` for `auth`). Its standard
        output is each event as one JSON line, then, when `result` is given,
        the line {"type": "turn.result", "result": result}; or `output`,
        bytes as they are. `delay` is the seconds before each line (one
        number for all, or one per line), played when the replay keeps the
        recorded timing. Then `stderr`, then the end: `exit_code`, or death
        by `signal` (its number); with `stopped`, the replay waits to be
        stopped by its host instead, as an agent cut short by a timeout did.
        """
        if argv is None:
            if prompt is None:
                raise TypeError("add() needs a prompt, or argv")
            flags = (["--json-events"] if json_events else []) + (["--json-result"] if json_result else [])
            argv = [*flags, *args, prompt]
        if output is None:
            lines = list(events)
            if result is not _NO_RESULT:
                lines.append({"type": "turn.result", "result": result})
            pieces = [_line(event).encode("utf-8") for event in lines]
        else:
            pieces = [_as_bytes(output)] if output else []
        delays = [float(delay)] * len(pieces) if isinstance(delay, (int, float)) else [float(d) for d in delay]
        if len(delays) != len(pieces):
            raise ValueError(f"delay has {len(delays)} numbers for {len(pieces)} lines of output")
        records: list[dict[str, Any]] = [{"args": list(argv)}]
        seconds = 0.0
        for piece, before in zip(pieces, delays):
            seconds += before
            records.append({"t": round(seconds, 6), **_bytes_member("out", piece)})
        if stderr:
            records.append({"t": round(seconds, 6), **_bytes_member("err", _as_bytes(stderr))})
        end: dict[str, Any] = {"t": round(seconds, 6)}
        if signal is None:
            if not 0 <= exit_code <= 255:
                raise ValueError("exit_code must be from 0 to 255")
            end["exit"] = exit_code
        else:
            end["signal"] = int(signals.Signals(signal))
            if stopped:
                end["stopped"] = True
        records.append(end)
        with self.path.open("a", encoding="utf-8") as file:
            file.write("".join(_line(record) for record in records))
        return self


@dataclass
class Interaction:
    """One interaction of a cassette, as `interactions()` reads it."""

    args: list[str]
    # (seconds since the start, "out" or "err", bytes), in the recorded order.
    pieces: list[tuple[float, str, bytes]] = field(default_factory=list)
    exit_code: int | None = None
    signal: int | None = None
    stopped: bool = False

    @property
    def stdout(self) -> bytes:
        """Every byte the agent wrote on its standard output."""
        return b"".join(data for _, channel, data in self.pieces if channel == "out")

    @property
    def stderr(self) -> bytes:
        """Every byte the agent wrote on its standard error (that was recorded)."""
        return b"".join(data for _, channel, data in self.pieces if channel == "err")

    @property
    def complete(self) -> bool:
        """Whether its end was recorded: a host killed while recording leaves it incomplete."""
        return self.exit_code is not None or self.signal is not None

    @property
    def returncode(self) -> int | None:
        """As subprocess gives it: the exit code, or minus the signal's number."""
        return -self.signal if self.signal is not None else self.exit_code


def _member_bytes(record: Mapping[str, Any], name: str) -> bytes | None:
    if name in record:
        return str(record[name]).encode("utf-8")
    if f"{name}_base64" in record:
        return base64.b64decode(record[f"{name}_base64"], validate=True)
    return None


def _argument(item: str | Mapping[str, Any]) -> str:
    """An argument: text, or bytes that are not UTF-8 (as os.fsdecode gives them)."""
    if isinstance(item, str):
        return item
    return os.fsdecode(_member_bytes(item, "arg") or b"")


def interactions(path: _PathLike) -> list[Interaction]:
    """Every interaction of the cassette at `path`, in its order. A last line
    without its newline (a host killed while writing it) is left out."""
    text = Path(path).read_bytes()
    found: list[Interaction] = []
    lines = text.split(b"\n")
    for number, line in enumerate(lines[:-1], 1):  # the last is empty, or a torn record
        if not line.strip():
            continue
        record = json.loads(line)
        if number == 1 and record.get("vurda_cassette") != VERSION:
            raise ValueError(f"{path} is not a cassette of version {VERSION}")
        if "vurda_cassette" in record:
            continue
        if "args" in record:
            found.append(Interaction(args=[_argument(item) for item in record["args"]]))
            continue
        current = found[-1]
        for channel in ("out", "err"):
            data = _member_bytes(record, channel)
            if data is not None:
                current.pieces.append((float(record.get("t", 0)), channel, data))
                break
        else:
            if "exit" in record:
                current.exit_code = int(record["exit"])
            elif "signal" in record:
                current.signal = int(record["signal"])
                current.stopped = bool(record.get("stopped", False))
    return found
