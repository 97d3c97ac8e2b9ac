"""Benchmark of vurda.stream against pure-Python streaming drivers and vurda.run.

    python bench/stream.py [--quick] [--only SECTION ...]

Sections (all unless --only names some):
  100M     100 MB of ~1 KiB events iterated to the end, each event dropped as it
           comes: vurda.stream against the pure-Python drivers (orjson, msgspec,
           json; bench/stream_drivers.py) and against vurda.run with events;
           also vurda.stream with the events kept in a list, as run keeps them,
           and vurda.astream.
  tiny     one event and the result, per call: vurda.stream against vurda.run.
  latency  the agent writes an event, then sleeps 10 ms: the time from just
           before its write (a monotonic clock all processes share) to the
           event in the caller's hand.
  thread   another thread counting while this one takes a 100 MB stream,
           against its rate while this one sleeps: with the agent writing as
           fast as it can, and paced at 20 MB/s in 64 KiB pieces.
  heartbeat
           an asyncio task that sleeps 10 ms at a time, while another task
           takes a 100 MB vurda.astream, unpaced and paced: the gaps between
           its wake-ups (10 ms when the loop is never blocked).
  memory   peak resident memory of a fresh interpreter taking a 100 MB stream,
           events dropped as they come, above the idle one (bench/peak.py).
  threads  16 threads at once, each taking a 20 MB stream with its events
           dropped: vurda.stream against the orjson driver in the same
           threads, wall and processor time of the whole.
  astreams 16 astreams of 20 MB at once in one event loop, beside a task that
           sleeps 10 ms at a time: the time of the whole and the task's
           largest gap between wake-ups.
  starts   256 and 600 astreams at once (asyncio.gather) whose agents write
           one event and sleep 2 s: their time over one such astream's, and
           the largest gap of the 10 ms task meanwhile.

Builds the fake agent with `cc -O2` into bench/build/, checks once that every
driver gives run's result and events, then runs the drivers in interleaved
rounds (the order turning every round; for the tiny stream every call), so that
each ratio compares runs of the same round. Prints Markdown tables to standard
output and progress to standard error. --quick runs fewer rounds.
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import gc
import os
import platform
import statistics
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import drivers  # noqa: E402
import run as run_bench  # noqa: E402
from run import MIB, Check, progress, show_bytes, show_ratio, show_time  # noqa: E402
from stream_drivers import PYTHON_PARSERS, collect, drain, python_stream  # noqa: E402

import vurda  # noqa: E402

SECTIONS = ("100M", "tiny", "latency", "thread", "heartbeat", "memory", "threads", "astreams", "starts")

LARGE = "100000 1024 8"  # 100 MB: COUNT SIZE WIDE, as bench/run.py's 100 MB scenario
CHECKED = "10000 1024 8"  # the same events, 10 MB, for the check that all drivers agree
TINY = "1 512 8"
LATENCY_LINES = 50
LATENCY = f"{LATENCY_LINES} 1024 8 sleep=10000"
PACED_RATE = 20_000_000
PACED = f"{LARGE} rate={PACED_RATE} piece=65536"
IDLE_SECONDS = 1.0


@dataclass(frozen=True)
class Rounds:
    full: int
    quick: int

    def count(self, quick: bool) -> int:
        return self.quick if quick else self.full


ROUNDS = {
    "100M": Rounds(7, 3),
    "tiny": Rounds(15, 5),
    "latency": Rounds(5, 2),
    "thread": Rounds(5, 2),
    "heartbeat": Rounds(3, 1),
    "threads": Rounds(5, 2),
    "astreams": Rounds(3, 1),
    "starts": Rounds(2, 1),
}
TINY_CALLS = 100


Times = dict[str, list[float]]  # per driver, one entry per round


def interleaved(runners: dict[str, Callable[[], Any]], rounds: int, calls: int = 1) -> tuple[Times, Times]:
    """Wall and processor seconds per call of each runner, one entry per round; the order turns every call."""
    names = list(runners)
    seconds: Times = {name: [] for name in names}
    processor: Times = {name: [] for name in names}
    turn = 0
    for _ in range(rounds):
        totals = dict.fromkeys(names, 0.0)
        processor_totals = dict.fromkeys(names, 0.0)
        gc.collect()
        for _ in range(calls):
            for name in names[turn:] + names[:turn]:
                if calls == 1:
                    gc.collect()  # each large run starts from the same collector state
                elapsed, used = run_bench.timed(runners[name])
                totals[name] += elapsed
                processor_totals[name] += used
            turn = (turn + 1) % len(names)
        for name in names:
            seconds[name].append(totals[name] / calls)
            processor[name].append(processor_totals[name] / calls)
    return seconds, processor


def same_round(seconds: Times, top: str, bottom: str) -> list[float]:
    return [a / b if b else float("nan") for a, b in zip(seconds[top], seconds[bottom])]


def check_agreement(agent: Path) -> None:
    """Every driver gives run's result and events (the pure-Python ones up to key order)."""
    expected = vurda.run(CHECKED)
    assert collect(vurda.stream(CHECKED)) == expected, "vurda.stream and vurda.run disagree"
    assert asyncio.run(async_collect(CHECKED)) == expected, "vurda.astream and vurda.run disagree"
    for name in PYTHON_PARSERS:
        assert collect(python_stream(name, agent, CHECKED)) == expected, f"the {name} driver and vurda.run disagree"


async def async_collect(prompt: str) -> tuple[Any, list[Any]]:
    async with vurda.astream(prompt) as events:
        kept = [event async for event in events]
    return events.result, kept


# --- 100 MB -----------------------------------------------------------------


async def async_drain(prompt: str) -> Any:
    async with vurda.astream(prompt) as events:
        async for _ in events:
            pass
    return events.result


def large(agent: Path, rounds: int) -> tuple[Times, Times]:
    runners: dict[str, Callable[[], Any]] = {
        "stream": lambda: drain(vurda.stream(LARGE)),
        "stream, kept": lambda: collect(vurda.stream(LARGE)),
        "astream": lambda: asyncio.run(async_drain(LARGE)),
        "run": lambda: vurda.run(LARGE),
    }
    for name in PYTHON_PARSERS:
        runners[name] = lambda name=name: drain(python_stream(name, agent, LARGE))
    runners["orjson, kept"] = lambda: collect(python_stream("orjson", agent, LARGE))
    # What the cyclic collector costs while the list of events grows: the same
    # runs with it paused (here only; the module never touches it).
    runners["stream, kept, no collector"] = lambda: without_collector(lambda: collect(vurda.stream(LARGE)))
    runners["orjson, kept, no collector"] = lambda: without_collector(
        lambda: collect(python_stream("orjson", agent, LARGE))
    )
    return interleaved(runners, rounds)


def without_collector(work: Callable[[], Any]) -> Any:
    gc.disable()
    try:
        return work()
    finally:
        gc.enable()


def kept_wall_bound() -> float:
    """The bound on the stream's wall time with the events kept over the orjson driver's: the stream's
    reading threads help only where there are processors to run them."""
    allowed = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return 0.8 if allowed == 1 else 0.6


def fastest_python(seconds: dict[str, list[float]]) -> str:
    """The pure-Python driver with the lowest median time over the stream's in the same rounds."""
    return min(PYTHON_PARSERS, key=lambda name: statistics.median(same_round(seconds, name, "stream")))


def print_large(seconds: Times, processor: Times, output_bytes: int) -> None:
    print(
        f"100 MB of ~1 KiB events ({show_bytes(output_bytes)}), iterated to the end; times per run, wall and "
        "processor (user and system, every thread of this process; not the agent's):"
    )
    print()
    print("| driver | time | driver / stream | processor time | driver / stream |")
    print("|---|---|---|---|---|")
    labels = {
        "stream": "vurda.stream, events dropped",
        **{name: f"pure Python, {name}, events dropped" for name in PYTHON_PARSERS},
        "run": "vurda.run, events wanted",
        "stream, kept": "vurda.stream, events kept in a list",
        "orjson, kept": "pure Python, orjson, events kept in a list",
        "stream, kept, no collector": "vurda.stream, events kept, the collector paused by the caller",
        "orjson, kept, no collector": "pure Python, orjson, events kept, the collector paused by the caller",
        "astream": "vurda.astream in asyncio.run, events dropped",
    }
    for name, label in labels.items():
        print(
            f"| {label} | {show_time(seconds[name])} | {show_ratio(same_round(seconds, name, 'stream'))} | "
            f"{show_time(processor[name])} | {show_ratio(same_round(processor, name, 'stream'))} |"
        )
    print()
    print(
        f"With the events kept: vurda.run / vurda.stream {show_ratio(same_round(seconds, 'run', 'stream, kept'))}; "
        f"vurda.stream / the orjson driver, wall {show_ratio(same_round(seconds, 'stream, kept', 'orjson, kept'))}, "
        f"processor time {show_ratio(same_round(processor, 'stream, kept', 'orjson, kept'))}."
    )


# --- tiny stream ------------------------------------------------------------


def tiny(agent: Path, rounds: int) -> tuple[Times, Times]:
    runners: dict[str, Callable[[], Any]] = {
        "stream": lambda: drain(vurda.stream(TINY)),
        "run": lambda: vurda.run(TINY),
        "orjson": lambda: drain(python_stream("orjson", agent, TINY)),
    }
    return interleaved(runners, rounds, TINY_CALLS)


def print_tiny(seconds: Times, processor: Times) -> None:
    print(f"Tiny stream (one event and the result), per call, {TINY_CALLS} calls a round:")
    print()
    print("| driver | time | driver / run | processor time | driver / run |")
    print("|---|---|---|---|---|")
    for name, label in (("stream", "vurda.stream"), ("run", "vurda.run"), ("orjson", "pure Python, orjson")):
        print(
            f"| {label} | {show_time(seconds[name])} | {show_ratio(same_round(seconds, name, 'run'))} | "
            f"{show_time(processor[name])} | {show_ratio(same_round(processor, name, 'run'))} |"
        )


# --- delivery latency -------------------------------------------------------


def delays_of(events: Any) -> list[int]:
    """Nanoseconds from each event's write to its arrival here."""
    delays = []
    with events:
        for event in events:
            arrived = time.monotonic_ns()
            if "sent_ns" in event:
                delays.append(arrived - event["sent_ns"])
    return delays


async def async_delays() -> list[int]:
    delays = []
    async with vurda.astream(LATENCY) as events:
        async for event in events:
            arrived = time.monotonic_ns()
            if "sent_ns" in event:
                delays.append(arrived - event["sent_ns"])
    return delays


def latency(agent: Path, rounds: int) -> dict[str, list[int]]:
    runners: dict[str, Callable[[], list[int]]] = {
        "stream": lambda: delays_of(vurda.stream(LATENCY)),
        "orjson": lambda: delays_of(python_stream("orjson", agent, LATENCY)),
    }
    if hasattr(vurda, "astream"):
        runners["astream"] = lambda: asyncio.run(async_delays())
    delays: dict[str, list[int]] = {name: [] for name in runners}
    names = list(runners)
    for turn in range(rounds):
        for name in names[turn % len(names) :] + names[: turn % len(names)]:
            found = runners[name]()
            assert len(found) == LATENCY_LINES, f"{name}: {len(found)} of {LATENCY_LINES} events"
            delays[name] += found
    return delays


def print_latency(delays: dict[str, list[int]]) -> None:
    print(
        f"Delivery latency: the agent writes an event of 1 KiB, then sleeps 10 ms ({LATENCY_LINES} events a run); "
        "from just before the write to the event in the caller's hand:"
    )
    print()
    print("| driver | median | 90th percentile | largest |")
    print("|---|---|---|---|")
    labels = {"stream": "vurda.stream", "astream": "vurda.astream (asyncio)", "orjson": "pure Python, orjson"}
    for name, found in delays.items():
        ordered = sorted(found)
        p90 = ordered[int(len(ordered) * 0.9)]
        print(
            f"| {labels[name]} | {statistics.median(ordered) / 1e3:.0f} µs | {p90 / 1e3:.0f} µs | "
            f"{ordered[-1] / 1e3:.0f} µs |"
        )


# --- another thread ---------------------------------------------------------


class Counter:
    """Another Python thread, counting as fast as the interpreter lets it."""

    def __init__(self) -> None:
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._count, daemon=True)
        self.thread.start()
        while self.count == 0:
            time.sleep(0.001)

    def _count(self) -> None:
        count = 0
        while self.running:
            count += 1
            self.count = count

    def rate_during(self, work: Callable[[], Any]) -> tuple[float, float]:
        """(counts a second while `work` runs on this thread, seconds it took)."""
        start, before = time.perf_counter(), self.count
        work()
        end, after = time.perf_counter(), self.count
        return (after - before) / (end - start), end - start

    def stop(self) -> None:
        self.running = False
        self.thread.join()


THREAD_RUNS = {
    "stream": lambda agent: drain(vurda.stream(LARGE)),
    "stream, paced": lambda agent: drain(vurda.stream(PACED)),
    "orjson": lambda agent: drain(python_stream("orjson", agent, LARGE)),
    "orjson, paced": lambda agent: drain(python_stream("orjson", agent, PACED)),
    "run": lambda agent: vurda.run(LARGE),
}


def thread(agent: Path, rounds: int) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    """Per run: the counter's rate during it over its mean rate while this
    thread slept just before and just after (the machine's pace drifts), and
    the run's own seconds."""
    names = list(THREAD_RUNS)
    shares: dict[str, list[float]] = {name: [] for name in names}
    seconds: dict[str, list[float]] = {name: [] for name in names}
    counter = Counter()

    def idle_rate() -> float:
        return counter.rate_during(lambda: time.sleep(IDLE_SECONDS))[0]

    try:
        for turn in range(rounds):
            before = idle_rate()
            for name in names[turn % len(names) :] + names[: turn % len(names)]:
                gc.collect()
                rate, elapsed = counter.rate_during(lambda name=name: THREAD_RUNS[name](agent))
                after = idle_rate()
                shares[name].append(rate / ((before + after) / 2))
                seconds[name].append(elapsed)
                before = after
    finally:
        counter.stop()
    return shares, seconds


def print_thread(shares: dict[str, list[float]], seconds: dict[str, list[float]]) -> None:
    print(
        "Another thread counting during a 100 MB stream: its rate over its rate while this thread sleeps "
        "(the mean of one second just before and one just after each run); "
        f"paced: the agent writes 64 KiB pieces at {PACED_RATE / 1e6:.0f} MB/s."
    )
    print()
    print("| driver | counting rate / idle rate | time of the run, with the thread counting |")
    print("|---|---|---|")
    labels = {
        "stream": "vurda.stream, as fast as the agent writes",
        "stream, paced": "vurda.stream, paced",
        "orjson": "pure Python, orjson, as fast as the agent writes",
        "orjson, paced": "pure Python, orjson, paced",
        "run": "vurda.run, events wanted",
    }
    for name, label in labels.items():
        print(f"| {label} | {show_ratio(shares[name])} | {show_time(seconds[name])} |")


# --- asyncio heartbeat ------------------------------------------------------

TICK = 0.01


HEARTBEAT_RUNS = {"unpaced": LARGE, "paced": PACED}


def heartbeat(rounds: int) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    gaps: dict[str, list[float]] = {name: [] for name in HEARTBEAT_RUNS}
    seconds: dict[str, list[float]] = {name: [] for name in HEARTBEAT_RUNS}
    for _ in range(rounds):
        for name, prompt in HEARTBEAT_RUNS.items():
            gc.collect()
            elapsed, found = asyncio.run(with_ticker(functools.partial(async_drain, prompt)))
            gaps[name] += found
            seconds[name].append(elapsed)
    return gaps, seconds


def print_heartbeat(gaps: dict[str, list[float]], seconds: dict[str, list[float]]) -> None:
    print(
        f"An asyncio task sleeping {TICK * 1e3:.0f} ms at a time while another task takes a 100 MB vurda.astream "
        f"(paced: 64 KiB pieces at {PACED_RATE / 1e6:.0f} MB/s); the gaps between its wake-ups:"
    )
    print()
    print("| stream | wake-ups | median gap | largest gap | time of the stream |")
    print("|---|---|---|---|---|")
    for name, found in gaps.items():
        ordered = sorted(found)
        median = f"{statistics.median(ordered) * 1e3:.1f} ms" if ordered else "-"
        largest = f"{ordered[-1] * 1e3:.1f} ms" if ordered else "-"
        print(f"| {name} | {len(ordered)} | {median} | {largest} | {show_time(seconds[name])} |")


# --- many at once -----------------------------------------------------------

CONCURRENT = 16
CONCURRENT_PROMPT = "20000 1024 8"  # 20 MB each
SLEEPING = "1 512 8 sleep=2000000"  # one event, then 2 s before the result
STARTS = (256, 600)

THREADS_RUNS: dict[str, Callable[[Path], Any]] = {
    "stream": lambda agent: drain(vurda.stream(CONCURRENT_PROMPT)),
    "orjson": lambda agent: drain(python_stream("orjson", agent, CONCURRENT_PROMPT)),
}


def in_threads(work: Callable[[], Any], count: int) -> None:
    """`work` on `count` threads that start together; returns once all have ended."""
    start = threading.Barrier(count + 1)
    failures: list[BaseException] = []

    def run() -> None:
        start.wait()
        try:
            work()
        except BaseException as error:  # reported below, on this thread
            failures.append(error)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for each in threads:
        each.start()
    start.wait()
    for each in threads:
        each.join()
    if failures:
        raise failures[0]


def threads(agent: Path, rounds: int) -> tuple[Times, Times]:
    runners = {name: (lambda run=run: in_threads(lambda: run(agent), CONCURRENT)) for name, run in THREADS_RUNS.items()}
    return interleaved(runners, rounds)


def print_threads(seconds: Times, processor: Times) -> None:
    print(
        f"{CONCURRENT} threads at once, each taking a 20 MB stream with its events dropped; wall and processor "
        "time of the whole (every thread of this process):"
    )
    print()
    print("| driver | time | driver / stream | processor time | driver / stream |")
    print("|---|---|---|---|---|")
    for name, label in (("stream", "vurda.stream"), ("orjson", "pure Python, orjson")):
        print(
            f"| {label} | {show_time(seconds[name])} | {show_ratio(same_round(seconds, name, 'stream'))} | "
            f"{show_time(processor[name])} | {show_ratio(same_round(processor, name, 'stream'))} |"
        )


async def with_ticker(work: Callable[[], Any]) -> tuple[float, list[float]]:
    """(seconds `work()` takes to be awaited, the gaps between the wake-ups of a task
    sleeping TICK seconds at a time meanwhile)."""
    gaps: list[float] = []
    busy = True

    async def tick() -> None:
        last = time.perf_counter()
        while busy:
            await asyncio.sleep(TICK)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)  # the ticker starts its first sleep
    start = time.perf_counter()
    await work()
    elapsed = time.perf_counter() - start
    busy = False
    await ticker
    return elapsed, gaps


def astreams_at_once(prompt: str, count: int) -> Callable[[], Any]:
    return lambda: asyncio.gather(*(async_drain(prompt) for _ in range(count)))


def astreams(rounds: int) -> tuple[list[float], list[float]]:
    """Per round: the time of CONCURRENT 20 MB astreams at once, and the ticker's largest gap."""
    seconds, gaps = [], []
    for _ in range(rounds):
        gc.collect()
        elapsed, ticks = asyncio.run(with_ticker(astreams_at_once(CONCURRENT_PROMPT, CONCURRENT)))
        seconds.append(elapsed)
        gaps.append(max(ticks, default=0.0))
    return seconds, gaps


def print_astreams(seconds: list[float], gaps: list[float]) -> None:
    print(
        f"{CONCURRENT} astreams of 20 MB at once in one event loop, beside a task sleeping {TICK * 1e3:.0f} ms "
        "at a time:"
    )
    print()
    print("| time of the whole | the task's largest gap, median of rounds | largest of all rounds |")
    print("|---|---|---|")
    print(f"| {show_time(seconds)} | {statistics.median(gaps) * 1e3:.1f} ms | {max(gaps) * 1e3:.1f} ms |")


def starts(rounds: int) -> dict[int, tuple[list[float], list[float]]]:
    """Per number at once (1 first): the times over rounds, and the ticker's largest gaps."""
    found: dict[int, tuple[list[float], list[float]]] = {count: ([], []) for count in (1, *STARTS)}
    for _ in range(rounds):
        for count, (seconds, gaps) in found.items():
            gc.collect()
            elapsed, ticks = asyncio.run(with_ticker(astreams_at_once(SLEEPING, count)))
            seconds.append(elapsed)
            gaps.append(max(ticks, default=0.0))
    return found


def print_starts(found: dict[int, tuple[list[float], list[float]]]) -> None:
    print(
        "Astreams started at once (asyncio.gather) whose agents write one event and sleep 2 s, beside a task "
        f"sleeping {TICK * 1e3:.0f} ms at a time:"
    )
    print()
    print("| astreams | time | time / one's | the task's largest gap |")
    print("|---|---|---|---|")
    one = found[1][0]
    for count, (seconds, gaps) in found.items():
        print(
            f"| {count} | {show_time(seconds)} | {show_ratio([a / b for a, b in zip(seconds, one)])} | "
            f"{max(gaps) * 1e3:.1f} ms |"
        )


# --- peak memory ------------------------------------------------------------

MEMORY_DRIVERS = ("idle", "stream", "python-orjson", "python-msgspec", "run")


def memory(agent: Path) -> dict[str, int]:
    large_scenario = run_bench.Scenario("100M", "100 MB", 100_000, 1024, True, 0, 0)
    peaks: dict[str, int] = {}
    for driver in MEMORY_DRIVERS:
        found = run_bench.peak("module" if driver == "run" else driver, agent, large_scenario)
        assert found is not None
        peaks[driver] = found
    return peaks


def print_memory(peaks: dict[str, int]) -> None:
    idle = peaks["idle"]
    print(
        "Peak resident memory of a fresh interpreter (VmHWM) taking the 100 MB stream, events dropped as they come; "
        f"idle, with everything imported: {show_bytes(idle)}."
    )
    print()
    print("| driver | peak | peak - idle |")
    print("|---|---|---|")
    labels = {
        "stream": "vurda.stream",
        "python-orjson": "pure Python, orjson",
        "python-msgspec": "pure Python, msgspec",
        "run": "vurda.run, events wanted (for comparison: it keeps them)",
    }
    for name, label in labels.items():
        print(f"| {label} | {show_bytes(peaks[name])} | {show_bytes(peaks[name] - idle)} |")


# --- main -------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, help="run these sections only")
    parser.add_argument("--cpus", help="pin the run to these processors, as taskset -c takes them (Linux)")
    options = parser.parse_args()
    run_bench.pin(options.cpus)
    sections = options.only or SECTIONS

    agent, floor_library = run_bench.build()
    drivers.use_agent(agent)
    progress("checking that the drivers agree")
    check_agreement(agent)

    def rounds(section: str) -> int:
        count = ROUNDS[section].count(options.quick)
        progress(f"{section}: {count} rounds")
        return count

    checks: list[Check] = []
    printers: list[Callable[[], None]] = []
    if "100M" in sections:
        large_seconds, large_processor = large(agent, rounds("100M"))
        floor = drivers.Floor(floor_library)
        output_bytes = floor.output_size(floor.argv(agent, LARGE, True))
        fastest = fastest_python(large_seconds)
        checks += [
            Check(
                f"100 MB: fastest pure-Python driver ({fastest}) / stream",
                statistics.median(same_round(large_seconds, fastest, "stream")),
                False,
                1.2,
            ),
            Check("100 MB: run / stream", statistics.median(same_round(large_seconds, "run", "stream")), False, 1.5),
            Check(
                "100 MB, events kept: stream / orjson driver, processor time",
                statistics.median(same_round(large_processor, "stream, kept", "orjson, kept")),
                True,
                0.8,
            ),
            Check(
                "100 MB, events kept: stream / orjson driver, wall",
                statistics.median(same_round(large_seconds, "stream, kept", "orjson, kept")),
                True,
                kept_wall_bound(),
            ),
        ]
        printers.append(lambda: print_large(large_seconds, large_processor, output_bytes))
    if "tiny" in sections:
        tiny_seconds, tiny_processor = tiny(agent, rounds("tiny"))
        checks.append(
            Check("tiny stream: stream / run", statistics.median(same_round(tiny_seconds, "stream", "run")), True, 1.05)
        )
        printers.append(lambda: print_tiny(tiny_seconds, tiny_processor))
    if "latency" in sections:
        delays = latency(agent, rounds("latency"))
        checks.append(Check("delivery latency: median, ms", statistics.median(delays["stream"]) / 1e6, True, 1.0))
        printers.append(lambda: print_latency(delays))
    if "thread" in sections:
        shares, thread_seconds = thread(agent, rounds("thread"))
        checks += [
            Check("counting thread: rate / idle rate, unpaced", statistics.median(shares["stream"]), False, 0.8),
            Check(
                f"counting thread: rate / idle rate, paced at {PACED_RATE / 1e6:.0f} MB/s",
                statistics.median(shares["stream, paced"]),
                False,
                0.8,
            ),
        ]
        printers.append(lambda: print_thread(shares, thread_seconds))
    if "heartbeat" in sections and hasattr(vurda, "astream"):
        gaps, heartbeat_seconds = heartbeat(rounds("heartbeat"))
        printers.append(lambda: print_heartbeat(gaps, heartbeat_seconds))
    if "memory" in sections:
        progress("memory: a fresh interpreter per driver")
        peaks = memory(agent)
        checks.append(Check("peak memory: stream - idle, MiB", (peaks["stream"] - peaks["idle"]) / MIB, True, 40))
        printers.append(lambda: print_memory(peaks))

    if "threads" in sections:
        threads_seconds, threads_processor = threads(agent, rounds("threads"))
        checks += [
            Check(
                f"{CONCURRENT} threads of 20 MB: stream / orjson driver, wall",
                statistics.median(same_round(threads_seconds, "stream", "orjson")),
                True,
                0.33,
            ),
            Check(
                f"{CONCURRENT} threads of 20 MB: stream / orjson driver, processor time",
                statistics.median(same_round(threads_processor, "stream", "orjson")),
                True,
                0.6,
            ),
        ]
        printers.append(lambda: print_threads(threads_seconds, threads_processor))
    if "astreams" in sections:
        astreams_seconds, astreams_gaps = astreams(rounds("astreams"))
        checks.append(
            Check(
                f"{CONCURRENT} astreams of 20 MB: the 10 ms task's largest gap, ms",
                statistics.median(astreams_gaps) * 1e3,
                True,
                50,
            )
        )
        printers.append(lambda: print_astreams(astreams_seconds, astreams_gaps))
    if "starts" in sections:
        started = starts(rounds("starts"))
        for count in STARTS:
            seconds, gaps = started[count]
            checks += [
                Check(
                    f"{count} sleeping astreams at once: time / one's",
                    statistics.median([a / b for a, b in zip(seconds, started[1][0])]),
                    True,
                    1.10,
                ),
                Check(
                    f"{count} sleeping astreams at once: the 10 ms task's largest gap, ms", max(gaps) * 1e3, True, 20
                ),
            ]
        printers.append(lambda: print_starts(started))

    command = " ".join(["python bench/stream.py", *sys.argv[1:]])
    print(
        f"`{command}` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: vurda {vurda.__version__}, "
        f"Python {platform.python_version()}, {platform.system()} {platform.machine()}, {os.cpu_count()} cores."
        + run_bench.pinned_note()
    )
    for printer in printers:
        print()
        printer()
    print()
    print("| target | figure | limit | met |")
    print("|---|---|---|---|")
    for check in checks:
        print(f"| {check.what} | {check.figure:.2f} | {check.limit} | {'yes' if check.met else 'no'} |")


if __name__ == "__main__":
    main()
