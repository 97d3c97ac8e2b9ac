"""Benchmark of cassettes: what recording costs, and how fast a replay is.

    python bench/cassette.py [--quick] [--cpus LIST]

- record: 100 MB of ~1 KiB events (bench/fake_agent.c, as bench/stream.py's
  100M) iterated to the end with each event dropped, by vurda.stream with
  record= a file against the same stream without it; the cassette is removed
  after each run. The target is at most 1.10.
- replay: the same 100 MB replayed at once by vurda-replay from that cassette,
  through vurda.stream, against the benchmark agent itself.
- start: a tiny interaction (one event and the result) replayed through
  vurda.run, per call, against starting `python -I -c pass` and waiting for
  it (subprocess.run). The target is at most 1.5.

The drivers run in interleaved rounds (the order turning every round), so each
ratio compares runs of the same round; wall and processor time (of this
process and its children) are both given. --cpus pins the run as taskset does,
for the figures on 1 and 2 processors. Prints a Markdown table to standard
output and progress to standard error.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import run as run_bench  # noqa: E402
from run import pin, pinned_note, progress, show_ratio, show_time  # noqa: E402
from stream_drivers import drain  # noqa: E402

import vurda  # noqa: E402
from vurda.cassette import Cassette, replay_env  # noqa: E402

LARGE = "100000 1024 8"  # 100 MB, as bench/stream.py's
TINY = "1 512 8"


def both_seconds() -> tuple[float, float]:
    """Wall seconds, and processor seconds of this process and of its children reaped so far."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.perf_counter(), own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def interleaved(
    runners: dict[str, Callable[[], Any]], rounds: int, calls: int = 1
) -> dict[str, list[tuple[float, float]]]:
    """(wall, processor) seconds per call of each runner, one entry per round; the order turns every round."""
    names = list(runners)
    found: dict[str, list[tuple[float, float]]] = {name: [] for name in names}
    for turn in range(rounds):
        for name in names[turn % len(names) :] + names[: turn % len(names)]:
            wall, processor = both_seconds()
            for _ in range(calls):
                runners[name]()
            wall_after, processor_after = both_seconds()
            found[name].append(((wall_after - wall) / calls, (processor_after - processor) / calls))
    return found


def ratios(found: dict[str, list[tuple[float, float]]], top: str, bottom: str, which: int) -> list[float]:
    return [a[which] / b[which] for a, b in zip(found[top], found[bottom])]


def with_env(variables: dict[str, str], work: Callable[[], Any]) -> Any:
    saved = {name: os.environ.get(name) for name in variables}
    os.environ.update(variables)
    try:
        return work()
    finally:
        for name, value in saved.items():
            if value is None:
                del os.environ[name]
            else:
                os.environ[name] = value


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--cpus", help="the processors to run on, as taskset -c takes them")
    options = parser.parse_args()
    pin(options.cpus)
    agent, _ = run_bench.build()
    os.environ["VURDA_BIN"] = str(agent)
    rounds = 3 if options.quick else 7
    with tempfile.TemporaryDirectory() as folder:
        scratch = Path(folder) / "scratch.jsonl"
        cassette = Path(folder) / "large.jsonl"
        drain(vurda.stream(LARGE, record=cassette))
        progress(f"cassette of 100 MB: {cassette.stat().st_size / 1e6:.1f} MB on disk")

        def recorded() -> None:
            drain(vurda.stream(LARGE, record=scratch))
            scratch.unlink()

        progress("record: 100 MB, with and without record=")
        record = interleaved({"stream": lambda: drain(vurda.stream(LARGE)), "recorded": recorded}, rounds)
        replay_variables = replay_env(cassette)
        progress("replay: 100 MB at once, against the benchmark agent")
        replay = interleaved(
            {
                "agent": lambda: drain(vurda.stream(LARGE)),
                "replay": lambda: with_env(replay_variables, lambda: drain(vurda.stream(LARGE))),
            },
            rounds,
        )
        tiny = Path(folder) / "tiny.jsonl"
        Cassette(tiny).add(TINY, events=[{"type": "turn.started"}], result={"ok": True})
        tiny_variables = replay_env(tiny)
        calls = 20 if options.quick else 50
        progress(f"start: {calls} calls a round, run of a tiny replay against python -I -c pass")
        start = interleaved(
            {
                "python": lambda: subprocess.run([sys.executable, "-I", "-c", "pass"], check=True),
                "replay": lambda: with_env(tiny_variables, lambda: vurda.run(TINY)),
            },
            rounds,
            calls,
        )
    command = f"python bench/cassette.py{' --quick' if options.quick else ''}"
    print(f"| scenario (`{command}`){pinned_note()} | wall | processor | target |")
    print("|---|---|---|---|")
    print(
        f"| 100 MB stream: recorded / not recorded | {show_ratio(ratios(record, 'recorded', 'stream', 0))} "
        f"| {show_ratio(ratios(record, 'recorded', 'stream', 1))} | at most 1.10 |"
    )
    print(
        "| 100 MB stream: replayed at once / from the benchmark agent "
        f"| {show_ratio(ratios(replay, 'replay', 'agent', 0))} "
        f"| {show_ratio(ratios(replay, 'replay', 'agent', 1))} | |"
    )
    print(
        f"| tiny run replayed / `python -I -c pass` | {show_ratio(ratios(start, 'replay', 'python', 0))} "
        f"| {show_ratio(ratios(start, 'replay', 'python', 1))} | at most 1.5 |"
    )
    for name, found in (("record", record), ("replay", replay), ("start", start)):
        for driver, seconds in found.items():
            walls = [wall for wall, _ in seconds]
            progress(f"{name}, {driver}: median {show_time([statistics.median(walls)])} a call")


if __name__ == "__main__":
    main()
