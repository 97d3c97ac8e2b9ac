"""What each streamed event costs: vurda.stream against an orjson loop, the floor and the limit.

    python bench/per_event.py [--quick] [--rounds N] [--cpus LIST] [--only CASE ...]

Cases: 100M (100 MB of ~1 KiB events, as bench/stream.py's) and 1M (a million
events of SIZE 100, the smallest the bench agent writes: ~340 B each). Drivers,
in interleaved rounds (the order turning each round):

- stream: vurda.stream, each event dropped as it comes (the usual use).
- orjson: the pure-Python loop a user writes instead (bench/stream_drivers.py):
  os.read of the pipe, split on b"\\n", orjson.loads per line, each event dropped.
- stream, kept / orjson, kept: the same with the events kept in a list.
- floor: reading the output to its end, then marshal.loads of the same events
  (marshalled before the clock starts), the cyclic collector on: what keeping
  the events costs at the least.
- pipe: reading the output to its end alone, into one buffer of 1 MiB.

The drivers that keep the events run for the 100 MB case only: a million
small events kept spend most of their time in the cyclic collector.

Times are per run, wall and processor (user and system time of every thread of
this process, not the agent's). Beside them, the stream's processor time on the
caller's thread alone (time.thread_time): once its reading threads read the
output as JSON, what is left there is making the objects through the stable ABI
and the loop that takes them. The limit of a stream that makes these objects
is that time plus reading the pipe. --cpus pins the run and its agents, as
`taskset -c LIST` would (Linux).
"""

from __future__ import annotations

import argparse
import gc
import marshal
import platform
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import drivers  # noqa: E402
import run as run_bench  # noqa: E402
from run import progress, show_ratio, show_time  # noqa: E402
from stream_drivers import collect, drain, python_stream  # noqa: E402

import vurda  # noqa: E402

# (title, prompt, whether the drivers that keep the events run too: a million
# small events kept spend most of their time in the cyclic collector)
CASES = {
    "100M": ("100 MB of ~1 KiB events", "100000 1024 8", True),
    "1M": ("1M events of the smallest size the bench agent writes (~340 B)", "1000000 100 8", False),
}
KEEPING = ("stream, kept", "orjson, kept", "floor")

Times = dict[str, list[float]]


def caller_thread_drain(prompt: str, caller: list[float]) -> Any:
    """drain(vurda.stream(prompt)), noting the processor time of this thread alone."""
    start = time.thread_time()
    result = drain(vurda.stream(prompt))
    caller.append(time.thread_time() - start)
    return result


def read_to_end(agent: Path, prompt: str) -> int:
    """The agent's output read to its end into one reused buffer of 1 MiB, and the agent reaped."""
    process = subprocess.Popen(
        [str(agent), "--json-events", "--json-result", prompt], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE
    )
    assert process.stdout is not None
    buffer = bytearray(1 << 20)
    total = 0
    with process.stdout:
        while count := process.stdout.readinto(buffer):
            total += count
    process.wait()
    return total


def measure(agent: Path, prompt: str, rounds: int, keeping: bool) -> tuple[Times, Times, list[float]]:
    result, events = vurda.run(prompt, json_events=True)
    assert collect(python_stream("orjson", agent, prompt)) == (result, events), "the orjson driver disagrees"
    marshalled = marshal.dumps(events)
    del events
    caller: list[float] = []
    runners: dict[str, Callable[[], Any]] = {
        "stream": lambda: caller_thread_drain(prompt, caller),
        "orjson": lambda: drain(python_stream("orjson", agent, prompt)),
        "stream, kept": lambda: collect(vurda.stream(prompt)),
        "orjson, kept": lambda: collect(python_stream("orjson", agent, prompt)),
        "floor": lambda: (read_to_end(agent, prompt), marshal.loads(marshalled)),
        "pipe": lambda: read_to_end(agent, prompt),
    }
    names = [name for name in runners if keeping or name not in KEEPING]
    seconds: Times = {name: [] for name in names}
    processor: Times = {name: [] for name in names}
    for turn in range(rounds):
        for name in names[turn % len(names) :] + names[: turn % len(names)]:
            gc.collect()
            elapsed, used = run_bench.timed(runners[name])
            seconds[name].append(elapsed)
            processor[name].append(used)
    return seconds, processor, caller


def ratios(times: Times, top: str, bottom: str) -> list[float]:
    return [a / b for a, b in zip(times[top], times[bottom])]


def report(title: str, seconds: Times, processor: Times, caller: list[float]) -> None:
    print(f"{title}, times per run (wall, processor):")
    print()
    print("| driver | wall | processor |")
    print("|---|---|---|")
    for name in seconds:
        print(f"| {name} | {show_time(seconds[name])} | {show_time(processor[name])} |")
    keeping = all(name in seconds for name in KEEPING)
    print(f"| stream, the caller's thread alone | | {show_time(caller)} |")
    limit = [a + b for a, b in zip(caller, processor["pipe"])]
    print()
    print("| ratio | wall | processor |")
    print("|---|---|---|")
    print(
        f"| stream / orjson, events dropped | {show_ratio(ratios(seconds, 'stream', 'orjson'))} | "
        f"{show_ratio(ratios(processor, 'stream', 'orjson'))} |"
    )
    if keeping:
        print(
            f"| stream / orjson, events kept | {show_ratio(ratios(seconds, 'stream, kept', 'orjson, kept'))} | "
            f"{show_ratio(ratios(processor, 'stream, kept', 'orjson, kept'))} |"
        )
        print(
            f"| stream, kept / floor | {show_ratio(ratios(seconds, 'stream, kept', 'floor'))} | "
            f"{show_ratio(ratios(processor, 'stream, kept', 'floor'))} |"
        )
    print(
        "| stream / limit (the caller's thread + the pipe), events dropped | | "
        f"{show_ratio([a / b for a, b in zip(processor['stream'], limit)])} |"
    )
    print(f"| limit / orjson, events dropped | | {show_ratio([a / b for a, b in zip(limit, processor['orjson'])])} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="3 rounds, not 7")
    parser.add_argument("--rounds", type=int, help="this many rounds")
    parser.add_argument("--only", nargs="+", choices=CASES, help="these cases only")
    parser.add_argument("--cpus", help="pin the run to these processors, as taskset -c takes them (Linux)")
    options = parser.parse_args()
    run_bench.pin(options.cpus)
    rounds = options.rounds or (3 if options.quick else 7)
    agent, _ = run_bench.build()
    drivers.use_agent(agent)
    measured = {}
    for key in options.only or CASES:
        title, prompt, keeping = CASES[key]
        progress(f"{key}: {rounds} rounds")
        measured[key] = (title, *measure(agent, prompt, rounds, keeping))
    command = " ".join(["python bench/per_event.py", *sys.argv[1:]])
    print(
        f"`{command}` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: vurda {vurda.__version__}, "
        f"Python {platform.python_version()}, {platform.system()} {platform.machine()}." + run_bench.pinned_note()
    )
    for title, seconds, processor, caller in measured.values():
        print()
        report(title, seconds, processor, caller)


if __name__ == "__main__":
    main()
