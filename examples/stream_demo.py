"""The example agent's events as they arrive, with vurda.stream and vurda.astream.

    python examples/stream_demo.py

VURDA_BIN names the agent to start; when it is not set, the example agent is used.
"""

from __future__ import annotations

import asyncio
import os
from pathlib import Path
from typing import Any

import vurda

EXAMPLE_AGENT = Path(__file__).resolve().parent / "agent" / "codex"


def type_of(event: Any) -> object:
    return event.get("type") if isinstance(event, dict) else None


def with_threads() -> None:
    # Other threads run while the stream waits; the agent is stopped after a minute.
    with vurda.stream("Say hello", timeout=60) as agent:
        for event in agent:
            print(f"stream: {type_of(event)}")
    print(f"stream: result {agent.result['reply']}")


async def with_asyncio() -> None:
    async with vurda.astream("Say hello", timeout=60) as agent:
        async for event in agent:
            print(f"astream: {type_of(event)}")
    print(f"astream: result {agent.result['reply']}")


def main() -> None:
    os.environ.setdefault("VURDA_BIN", str(EXAMPLE_AGENT))
    with_threads()
    asyncio.run(with_asyncio())


if __name__ == "__main__":
    main()
