"""The three ways of getting (result, events) from one agent run that the benchmark compares.

- module: vurda.run, with VURDA_BIN naming the fake agent.
- baseline: what a careful user writes without vurda, in pure Python.
- floor: what no driver can go below, in the same interpreter: spawning, reading
  and reaping in C (bench/floor.c, through ctypes) with one UTF-8 check, then,
  when events are wanted, building the str of the compact event array and one
  json.loads of it. The compact text is made before the clock starts. The
  load runs with the cyclic garbage collector as it is, as the module's does.
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
from pathlib import Path
from typing import Any

import vurda


def agent_arguments(json_events: bool) -> list[str]:
    """The flags the agent gets, in the order the module gives them."""
    return (["--json-events"] if json_events else []) + ["--json-result"]


def use_agent(agent: Path) -> None:
    """Points the module at the fake agent, once, so that no call pays for it."""
    os.environ["VURDA_BIN"] = str(agent)
    os.environ.pop("VURDA_FAKE_RESULT", None)


def run_module(agent: Path, prompt: str, json_events: bool) -> tuple[Any, list[Any] | None]:
    """`agent` is the one use_agent named."""
    return vurda.run(prompt, json_events=json_events)


def run_baseline(agent: Path, prompt: str, json_events: bool) -> tuple[Any, list[Any] | None]:
    completed = subprocess.run(
        [str(agent), *agent_arguments(json_events), prompt],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"codex exited with status {completed.returncode}")
    text = completed.stdout.decode("utf-8")
    del completed
    lines = text.split("\n")
    del text
    events: list[Any] | None = [] if json_events else None
    found = False
    result: Any = None
    for line in lines:
        if line.endswith("\r"):
            line = line[:-1]
        try:
            value = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if events is not None:
            events.append(value)
        if isinstance(value, dict) and value.get("type") == "turn.result" and "result" in value:
            result = value["result"]
            found = True
    if not found:
        raise RuntimeError("codex output missing turn.result payload")
    return result, events


def compact_event_text(events: list[Any]) -> bytes:
    """The events as one compact array with sorted keys, as the module writes them."""
    return json.dumps(events, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


class Floor:
    def __init__(self, library: Path) -> None:
        self._library = ctypes.CDLL(str(library))
        self._library.floor_run.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        self._library.floor_run.restype = ctypes.c_longlong

    def argv(self, agent: Path, prompt: str, json_events: bool) -> ctypes.Array[ctypes.c_char_p]:
        words = [str(agent), *agent_arguments(json_events), prompt]
        return (ctypes.c_char_p * (len(words) + 1))(*[word.encode() for word in words], None)

    def output_size(self, argv: ctypes.Array[ctypes.c_char_p]) -> int:
        size = int(self._library.floor_run(argv))
        if size < 0:
            raise RuntimeError("the floor's agent run failed")
        return size

    def run(self, argv: ctypes.Array[ctypes.c_char_p], compact: bytes | None) -> Any:
        """The agent run, and the events from `compact` when it is given."""
        if self._library.floor_run(argv) < 0:
            raise RuntimeError("the floor's agent run failed")
        if compact is None:
            return None
        return json.loads(str(compact, "utf-8"))
