"""Many prompts at once through vurda.astream, from one event loop.

    python examples/many_agents.py --count 300 --concurrency 32 --timeout 600

At most `concurrency` agents run at a time; each has its own deadline; every
prompt ends as a result or as a failure, and one failure stops nothing else.
No thread per agent: the loop watches each agent's output.

VURDA_BIN names the agent to start; when it is not set, the example agent is used.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import vurda

EXAMPLE_AGENT = Path(__file__).resolve().parent / "agent" / "codex"


@dataclass
class Outcome:
    prompt: str
    seconds: float
    events: int
    result: Any = None
    error: str | None = None  # the failure's type and message
    stderr: bytes | None = None  # the agent's captured standard error, for its failures (vurda.AgentError)

    @property
    def ok(self) -> bool:
        return self.error is None


async def run_one(prompt: str, limit: asyncio.Semaphore, timeout: float) -> Outcome:
    async with limit:
        started = time.monotonic()
        events = 0
        try:
            # The agent's standard error kept, not mixed with every other's on the host's.
            async with vurda.astream(prompt, timeout=timeout, stderr="capture") as agent:
                async for _event in agent:
                    events += 1
            return Outcome(prompt, time.monotonic() - started, events, result=agent.result)
        except (RuntimeError, OSError) as error:  # vurda.AgentError is a RuntimeError, TimeoutError an OSError
            return Outcome(
                prompt,
                time.monotonic() - started,
                events,
                error=f"{type(error).__name__}: {error}",
                stderr=getattr(error, "stderr", None),
            )


async def run_all(prompts: list[str], concurrency: int, timeout: float) -> list[Outcome]:
    """One outcome per prompt, in the prompts' order."""
    limit = asyncio.Semaphore(concurrency)
    return list(await asyncio.gather(*(run_one(prompt, limit, timeout) for prompt in prompts)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds for each agent")
    arguments = parser.parse_args()
    os.environ.setdefault("VURDA_BIN", str(EXAMPLE_AGENT))

    prompts = [f"Task {number}" for number in range(arguments.count)]
    started = time.monotonic()
    outcomes = asyncio.run(run_all(prompts, arguments.concurrency, arguments.timeout))
    wall = time.monotonic() - started

    failures = [outcome for outcome in outcomes if not outcome.ok]
    print(f"{len(outcomes) - len(failures)} results, {len(failures)} failures in {wall:.2f} s")
    for outcome in failures:
        print(f"failed: {outcome.prompt}: {outcome.error}")
        if outcome.stderr:
            print("  " + outcome.stderr.decode(errors="replace").rstrip().replace("\n", "\n  "))


if __name__ == "__main__":
    main()
