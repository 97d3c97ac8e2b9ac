"""Many agents from one event loop: examples/many_agents.py's way, measured.

    python bench/many_agents.py [--quick] [--count N] [--concurrency C]

Each agent is the fast C agent writing 20 events of ~1 KiB, sleeping 10 ms
after each (about 0.2 s of work, as an agent that waits on its model spends
most of its time silent). Measured, in interleaved rounds:

- one agent alone through vurda.astream: its wall time;
- N agents through vurda.astream, at most C at a time (the example's
  semaphore): the wall time, against the ideal of one agent's time for
  each of the ceil(N / C) waves;
- meanwhile, a task sleeping 1 ms at a time: the largest gap between its
  wake-ups, which is the longest the loop was kept from turning.

Prints a Markdown table to standard output and progress to standard error.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import os
import statistics
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent / "examples"))

import many_agents  # noqa: E402
import run as run_bench  # noqa: E402
from run import progress  # noqa: E402

PROMPT = "20 1024 8 sleep=10000"  # COUNT SIZE WIDE: 20 events, 10 ms apart
TICK = 0.001


async def with_ticks(count: int, concurrency: int) -> tuple[float, float, int]:
    """Wall seconds of `count` agents, the largest tick gap, and the failures."""
    largest = 0.0
    running = True

    async def tick() -> None:
        nonlocal largest
        last = time.perf_counter()
        while running:
            await asyncio.sleep(TICK)
            now = time.perf_counter()
            largest = max(largest, now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)
    start = time.perf_counter()
    outcomes = await many_agents.run_all([PROMPT] * count, concurrency, timeout=600.0)
    wall = time.perf_counter() - start
    running = False
    await ticker
    return wall, largest, sum(1 for outcome in outcomes if not outcome.ok)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--concurrency", type=int, default=32)
    arguments = parser.parse_args()
    agent, _ = run_bench.build()
    os.environ["VURDA_BIN"] = str(agent)
    rounds = 2 if arguments.quick else 5

    one: list[float] = []
    many: list[float] = []
    gaps: list[float] = []
    for number in range(rounds):
        progress(f"round {number + 1} of {rounds}")
        wall, _, failed = asyncio.run(with_ticks(1, 1))
        assert failed == 0
        one.append(wall)
        wall, largest, failed = asyncio.run(with_ticks(arguments.count, arguments.concurrency))
        assert failed == 0, f"{failed} agents failed"
        many.append(wall)
        gaps.append(largest)

    waves = math.ceil(arguments.count / arguments.concurrency)
    ratios = [m / (o * waves) for m, o in zip(many, one)]
    print(
        f"{arguments.count} agents through vurda.astream, at most {arguments.concurrency} at a time "
        f"({waves} waves), each writing 20 events 10 ms apart; {rounds} rounds, medians:"
    )
    print()
    print("| figure | value |")
    print("|---|---|")
    print(f"| one agent alone, wall time | {statistics.median(one) * 1e3:.0f} ms |")
    print(f"| all of them, wall time | {statistics.median(many):.2f} s |")
    print(f"| all of them / (one agent x {waves} waves) | {statistics.median(ratios):.2f} |")
    print(f"| all of them / one agent | {statistics.median(many) / statistics.median(one):.1f} |")
    print(f"| the loop's largest tick gap (1 ms ticks) | {statistics.median(gaps) * 1e3:.1f} ms |")


if __name__ == "__main__":
    main()
