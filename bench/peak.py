"""Peak resident memory of one driver run, measured in a fresh interpreter.

    python bench/peak.py DRIVER AGENT PROMPT EVENTS

DRIVER is module, baseline, floor, stream (vurda.stream, each event dropped as
it comes), stream-kept (the same, the events kept in a list, as run keeps
them), stream-slow (each event dropped, the caller sleeping 0.25 s after each
of its first 40 events, so that what the agent writes meanwhile waits), stream-held
(what an open stream still holds, resident, once it has gone past its first
event), python-orjson, python-msgspec or python-json (the pure-Python
streaming drivers of stream_drivers.py, likewise) or idle (imports only);
EVENTS is 1 or 0 (the streaming drivers always take the events).
Prints the process's own high-water mark in bytes: VmHWM where /proc has it,
else ru_maxrss (stream-held: VmRSS, else nothing). The parent cannot measure
this: on Linux a child's ru_maxrss starts from its parent's peak.

The floor is what must coexist during the one json.loads of the compact event
array: its str and the objects made of it. It is measured from a high-water
mark reset (Linux only; elsewhere it prints nothing) once the str is made and
everything that made it is released.
"""

from __future__ import annotations

import ctypes
import gc
import json
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import drivers

import vurda

STATUS = Path("/proc/self/status")
SLOW_EVENTS = 40
SLOW_SECONDS = 0.25
CLEAR_REFS = Path("/proc/self/clear_refs")


def high_water_mark() -> int:
    if STATUS.exists():
        for line in STATUS.read_text(encoding="ascii").splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def resident() -> int | None:
    if STATUS.exists():
        for line in STATUS.read_text(encoding="ascii").splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return None


def held_by_open_stream(prompt: str) -> None:
    with vurda.stream(prompt) as events:
        next(events)
        next(events)  # the first event's tape is built and given back by now
        gc.collect()
        held = resident()
        for _ in events:
            pass
    if held is not None:
        print(held)


def floor_peak(agent: Path, prompt: str) -> None:
    if not CLEAR_REFS.exists():
        return
    _, events = drivers.run_module(agent, prompt, True)
    assert events is not None
    compact = drivers.compact_event_text(events)
    del events
    text = str(compact, "utf-8")
    del compact
    gc.collect()
    # Memory freed but kept by the allocator would count as resident: hand it
    # back first, where the C library can (glibc's malloc_trim).
    libc = ctypes.CDLL(None)
    if hasattr(libc, "malloc_trim"):
        libc.malloc_trim(0)
    CLEAR_REFS.write_text("5")  # the high-water mark starts again from what is resident now
    objects = json.loads(text)
    print(high_water_mark())
    del objects


def main() -> None:
    driver, agent, prompt, events = sys.argv[1:]
    agent_path = Path(agent)
    json_events = events == "1"
    drivers.use_agent(agent_path)
    # The high-water mark already holds the finished objects at their peak.
    if driver == "module":
        drivers.run_module(agent_path, prompt, json_events)
    elif driver == "baseline":
        drivers.run_baseline(agent_path, prompt, json_events)
    elif driver == "stream":
        with vurda.stream(prompt) as events:
            for _ in events:
                pass
    elif driver == "stream-kept":
        with vurda.stream(prompt) as events:
            kept = list(events)
        del kept
    elif driver == "stream-slow":
        with vurda.stream(prompt) as events:
            for number, _ in enumerate(events):
                if number < SLOW_EVENTS:
                    time.sleep(SLOW_SECONDS)
    elif driver == "stream-held":
        held_by_open_stream(prompt)
        return
    elif driver.startswith("python-"):
        import stream_drivers  # only here: the idle interpreter imports no parser of its own

        stream_drivers.drain(stream_drivers.python_stream(driver.removeprefix("python-"), agent_path, prompt))
    elif driver == "floor":
        floor_peak(agent_path, prompt)
        return
    elif driver != "idle":
        raise SystemExit(f"unknown driver {driver}")
    print(high_water_mark())


if __name__ == "__main__":
    main()
