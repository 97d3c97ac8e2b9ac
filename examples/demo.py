"""A tour of vurda against the example agent in examples/agent/codex: auth, run, stream.

Run it with scripts/demo, or in any environment where vurda is installed:

    python examples/demo.py

VURDA_BIN names the agent to start; when it is not set, the example agent is used.
"""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import vurda

EXAMPLE_AGENT = Path(__file__).resolve().parent / "agent" / "codex"


def show(value: object) -> str:
    return json.dumps(value, ensure_ascii=False)


def event_types(events: list[object]) -> list[object]:
    return [event.get("type") if isinstance(event, dict) else None for event in events]


def main() -> None:
    os.environ.setdefault("VURDA_BIN", str(EXAMPLE_AGENT))
    print(f"agent: {os.environ['VURDA_BIN']}")

    vurda.auth()
    print("auth: done")

    result, events = vurda.run("Say hello")
    print(f"run: result {show(result)}")
    if events is None:
        print("run: no events")
    else:
        print(f"run: {len(events)} events, of types {show(event_types(events))}")

    result, events = vurda.run("Say hello", json_events=False)
    print(f"run without events: result {show(result)}, events {events!r}")

    # Each event as the agent writes it, with the time since the start.
    started = time.monotonic()
    with vurda.stream("Say hello", timeout=60) as agent:
        for event in agent:
            print(f"stream: {time.monotonic() - started:.3f} s {show(event_types([event])[0])}")
    print(f"stream: result {show(agent.result['reply'])}")


if __name__ == "__main__":
    main()
