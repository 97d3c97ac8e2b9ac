"""Ways of taking one agent run's events as they arrive, which bench/stream.py compares.

- vurda.stream itself, with VURDA_BIN naming the fake agent (drivers.use_agent).
- PythonStream: what a careful user writes without vurda, in pure Python, for each of
  orjson, msgspec and json: subprocess.Popen with standard input from the null
  device, os.read of the pipe in pieces of up to 1 MiB (the pipe widened to
  1 MiB where the system lets it be, as vurda does), each piece split on b"\\n"
  with the line still open carried over, one parse per line, the last
  turn.result event's "result" kept. A line that does not parse is skipped,
  unless it is not UTF-8, which fails the run as it fails vurda's; a "\\r"
  before the "\\n" is left in the line, since every JSON parser takes it for a
  blank. The events come out in the agent's key order, where vurda sorts the
  keys; they compare equal all the same.

Every driver is iterated by `drain` (each event dropped as it comes) or
`collect` (the events kept in a list), and leaves its result in `result`.
"""

from __future__ import annotations

import contextlib
import json
import os
import subprocess
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

import msgspec
import orjson

try:
    from fcntl import F_SETPIPE_SZ, fcntl
except ImportError:  # not Linux, or Python before 3.10
    F_SETPIPE_SZ = None

READ_SIZE = 1 << 20
MISSING = "codex output missing turn.result payload"


class PythonStream:
    """Events of one agent run, parsed per line by `parse` (bytes -> object)."""

    def __init__(self, argv: list[str], parse: Callable[[bytes], Any], decode_first: bool) -> None:
        self.argv = argv
        self.parse = parse
        self.decode_first = decode_first  # json.loads takes bytes in UTF-16 and UTF-32 too: give it str
        self.result: Any = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info: object) -> None:
        pass  # the generator cleans up when it ends or is collected

    def __iter__(self) -> Iterator[Any]:
        process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, bufsize=0)
        try:
            assert process.stdout is not None
            fd = process.stdout.fileno()
            if F_SETPIPE_SZ is not None:
                with contextlib.suppress(OSError):
                    fcntl(fd, F_SETPIPE_SZ, READ_SIZE)
            found = False
            result = None
            open_line = b""
            while True:
                piece = os.read(fd, READ_SIZE)
                lines = (open_line + piece).split(b"\n") if piece else [open_line, b""]
                open_line = lines.pop()
                for value in self._parsed(lines):
                    if type(value) is dict and value.get("type") == "turn.result" and "result" in value:
                        result = value["result"]
                        found = True
                    yield value
                if not piece:
                    break
            status = process.wait()
        finally:
            process.stdout.close()
            if process.poll() is None:
                process.kill()
                process.wait()
        if status != 0:
            raise RuntimeError(f"codex exited with status {status}")
        if not found:
            raise RuntimeError(MISSING)
        self.result = result

    def _parsed(self, lines: list[bytes]) -> Iterator[Any]:
        parse = self.parse
        if self.decode_first:
            for line in lines:
                try:
                    text = line.decode()
                except UnicodeDecodeError as error:
                    raise RuntimeError(f"invalid UTF-8 output: {error}") from None
                try:
                    yield parse(text)
                except (ValueError, RecursionError):
                    continue
        else:
            for line in lines:
                try:
                    value = parse(line)
                except (ValueError, msgspec.DecodeError):  # msgspec 0.20 (the last for 3.9): no ValueError
                    line.decode()  # a line that is not UTF-8 fails the run, even if it would be skipped
                    continue
                yield value


def python_stream(name: str, agent: Path, prompt: str) -> PythonStream:
    argv = [str(agent), "--json-events", "--json-result", prompt]
    if name == "orjson":
        return PythonStream(argv, orjson.loads, decode_first=False)
    if name == "msgspec":
        return PythonStream(argv, msgspec.json.decode, decode_first=False)
    if name == "json":
        return PythonStream(argv, json.loads, decode_first=True)
    raise ValueError(f"no pure-Python driver {name}")


PYTHON_PARSERS = ("orjson", "msgspec", "json")


def drain(events: Any) -> Any:
    """Iterates to the end, dropping each event; returns the result."""
    with events:
        for _ in events:
            pass
    return events.result


def collect(events: Any) -> tuple[Any, list[Any]]:
    """Iterates to the end, keeping the events; returns (result, events) as run does."""
    with events:
        kept = list(events)
    return events.result, kept
