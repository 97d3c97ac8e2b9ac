"""Benchmark of vurda.run against a pure-Python driver and against the floor.

    python bench/run.py [--quick] [--only SCENARIO ...] [--cpus LIST]

Builds the fake agent and the floor with `cc -O2` into bench/build/, then, for
each scenario, checks once that the module and the baseline return the same
tuple, and runs the drivers in interleaved rounds (the order turns every round;
for the tiny stream it turns every call), so that each ratio compares runs of
the same round. Peak memory is measured in a fresh interpreter per driver and
scenario (bench/peak.py). Prints Markdown tables to standard output and
progress to standard error. --quick runs fewer rounds and leaves out the 1 GB
memory figures, to finish within about a minute; --only times the scenarios
named and prints their times alone; --cpus pins the run (and the agents it
starts) to these processors, as `taskset -c LIST` would. Every driver's
processor time (user and system, every thread of this process; the agent's
own is not in it) is given beside its wall time.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
BUILD = BENCH / "build"
sys.path.insert(0, str(BENCH))

import drivers  # noqa: E402

import vurda  # noqa: E402

MIB = 1 << 20


@dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    count: int  # event lines before the result line
    size: int  # bytes per event line, about
    json_events: bool
    rounds: int
    quick_rounds: int
    calls: int = 1  # calls per driver and round; times are per call
    wide_every: int = 8  # one event in this many holds characters beyond Latin-1; 0: none

    @property
    def prompt(self) -> str:
        return f"{self.count} {self.size} {self.wide_every}"


SCENARIOS = (
    Scenario("tiny", "tiny stream (1 event), per call", 1, 512, True, rounds=15, quick_rounds=5, calls=100),
    Scenario("10M", "10 MB, events", 10_000, 1024, True, rounds=15, quick_rounds=5),
    Scenario("10M-", "10 MB, no events", 10_000, 1024, False, rounds=15, quick_rounds=5),
    Scenario("100M", "100 MB, events", 100_000, 1024, True, rounds=7, quick_rounds=3),
    Scenario("100M-", "100 MB, no events", 100_000, 1024, False, rounds=7, quick_rounds=3),
    Scenario("1G-", "1 GB, no events", 1_000_000, 1024, False, rounds=3, quick_rounds=1),
)
BY_KEY = {scenario.key: scenario for scenario in SCENARIOS}
# Measured for memory only: the same stream with no character beyond Latin-1,
# so that the one str of all events takes one byte per character.
LATIN_1 = Scenario("100M-latin1", "100 MB, events, Latin-1 text only", 100_000, 1024, True, 0, 0, wide_every=0)

# Per scenario, the drivers whose peak memory is measured.
MEMORY = (
    (BY_KEY["100M"], ("module", "baseline", "floor")),
    (LATIN_1, ("module", "baseline", "floor")),
    (BY_KEY["100M-"], ("module", "baseline")),
    (BY_KEY["1G-"], ("module", "baseline")),
)
QUICK_MEMORY = MEMORY[:3]


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def build() -> tuple[Path, Path]:
    BUILD.mkdir(exist_ok=True)
    agent = BUILD / "fake_agent"
    floor = BUILD / "libfloor.so"
    subprocess.run(["cc", "-O2", "-o", str(agent), str(BENCH / "fake_agent.c")], check=True)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(floor), str(BENCH / "floor.c")], check=True)
    return agent, floor


@dataclass
class Timings:
    output_bytes: int
    seconds: dict[str, list[float]]  # per driver, one entry per round
    processor: dict[str, list[float]]  # the same, processor seconds


def processor_seconds() -> float:
    """User and system time of every thread of this process so far, those that ended included."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(run: Callable[[], Any]) -> tuple[float, float]:
    """(wall seconds, processor seconds) of one call; freeing what it returned is not part of it."""
    start, start_processor = time.perf_counter(), processor_seconds()
    outcome = run()
    elapsed, processor = time.perf_counter() - start, processor_seconds() - start_processor
    del outcome
    return elapsed, processor


def cpu_list(text: str) -> set[int]:
    """The processors of a list such as taskset takes: "0", "0,2", "0-3,6"."""
    found: set[int] = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        found.update(range(int(first), int(last or first) + 1))
    return found


def pin(cpus: str | None) -> None:
    """Pins this process, and the agents it starts, to `cpus` (Linux only)."""
    if cpus is None:
        return
    if not hasattr(os, "sched_setaffinity"):
        raise SystemExit("--cpus needs os.sched_setaffinity (Linux)")
    os.sched_setaffinity(0, cpu_list(cpus))


def pinned_note() -> str:
    """How many processors this process may use, when it is pinned to fewer than the machine has."""
    if not hasattr(os, "sched_getaffinity"):
        return ""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) == os.cpu_count():
        return ""
    return f" Pinned to processors {','.join(map(str, allowed))}."


def measure(scenario: Scenario, agent: Path, floor: drivers.Floor, rounds: int) -> Timings:
    prompt, events = scenario.prompt, scenario.json_events
    module_outcome = drivers.run_module(agent, prompt, events)
    baseline_outcome = drivers.run_baseline(agent, prompt, events)
    assert module_outcome == baseline_outcome, f"{scenario.title}: the module and the baseline disagree"
    compact: bytes | None = None
    if events:
        assert baseline_outcome[1] is not None
        compact = drivers.compact_event_text(baseline_outcome[1])
    del module_outcome, baseline_outcome
    argv = floor.argv(agent, prompt, events)
    output_bytes = floor.output_size(argv)

    runners: dict[str, Callable[[], Any]] = {
        "module": lambda: drivers.run_module(agent, prompt, events),
        "baseline": lambda: drivers.run_baseline(agent, prompt, events),
        "floor": lambda: floor.run(argv, compact),
    }
    names = list(runners)
    seconds: dict[str, list[float]] = {name: [] for name in names}
    processor: dict[str, list[float]] = {name: [] for name in names}
    turn = 0
    for _ in range(rounds):
        totals = dict.fromkeys(names, 0.0)
        processor_totals = dict.fromkeys(names, 0.0)
        gc.collect()
        for _ in range(scenario.calls):
            for name in names[turn:] + names[:turn]:
                if scenario.calls == 1:
                    gc.collect()  # each large run starts from the same collector state
                elapsed, used = timed(runners[name])
                totals[name] += elapsed
                processor_totals[name] += used
            turn = (turn + 1) % len(names)
        for name in names:
            seconds[name].append(totals[name] / scenario.calls)
            processor[name].append(processor_totals[name] / scenario.calls)
    return Timings(output_bytes, seconds, processor)


def ratios(timing: Timings, top: str, bottom: str, processor: bool = False) -> list[float]:
    """Same-round ratios of two drivers' times (processor times with `processor`)."""
    times = timing.processor if processor else timing.seconds
    return [a / b if b else float("nan") for a, b in zip(times[top], times[bottom])]


def show_time(values: list[float]) -> str:
    median = statistics.median(values)
    spread = (max(values) - min(values)) / 2 / median * 100
    text = f"{median * 1e3:.3f} ms" if median < 0.1 else f"{median:.3f} s"
    return f"{text} ±{spread:.0f}%"


def show_ratio(values: list[float]) -> str:
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def show_bytes(count: float) -> str:
    return f"{count / MIB:.1f} MiB"


def peak(driver: str, agent: Path, scenario: Scenario) -> int | None:
    completed = subprocess.run(
        [
            sys.executable,
            str(BENCH / "peak.py"),
            driver,
            str(agent),
            scenario.prompt,
            "1" if scenario.json_events else "0",
        ],
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    )
    return int(completed.stdout) if completed.stdout.strip() else None


@dataclass(frozen=True)
class Check:
    what: str
    figure: float
    at_most: bool  # the bound is an upper one
    bound: float

    @property
    def met(self) -> bool:
        return self.figure <= self.bound if self.at_most else self.figure >= self.bound

    @property
    def limit(self) -> str:
        return f"{'≤' if self.at_most else '≥'} {self.bound:g}"


def print_times(timings: dict[str, Timings]) -> None:
    print("| scenario | output | module | baseline | floor | module / floor | baseline / module |")
    print("|---|---|---|---|---|---|---|")
    for scenario in SCENARIOS:
        if scenario.key not in timings:
            continue
        timing = timings[scenario.key]
        seconds = timing.seconds
        print(
            f"| {scenario.title} | {show_bytes(timing.output_bytes)} | {show_time(seconds['module'])} | "
            f"{show_time(seconds['baseline'])} | {show_time(seconds['floor'])} | "
            f"{show_ratio(ratios(timing, 'module', 'floor'))} | {show_ratio(ratios(timing, 'baseline', 'module'))} |"
        )
    print()
    print("Processor time of the same calls (user and system, every thread of this process; not the agent's):")
    print()
    print("| scenario | module | baseline | floor | module / floor | baseline / module |")
    print("|---|---|---|---|---|---|")
    for scenario in SCENARIOS:
        if scenario.key not in timings:
            continue
        timing = timings[scenario.key]
        used = timing.processor
        print(
            f"| {scenario.title} | {show_time(used['module'])} | {show_time(used['baseline'])} | "
            f"{show_time(used['floor'])} | {show_ratio(ratios(timing, 'module', 'floor', processor=True))} | "
            f"{show_ratio(ratios(timing, 'baseline', 'module', processor=True))} |"
        )


def print_peaks(
    peaks: dict[tuple[str, str], int | None],
    idle: int,
    memory: tuple[tuple[Scenario, tuple[str, ...]], ...],
) -> None:
    print(
        f"Peak resident memory (VmHWM of a fresh interpreter; idle, with everything imported: {show_bytes(idle)}). "
        "The floor is the str of the compact event array and the objects json.loads makes of it, at the end of "
        "the load."
    )
    print()
    print("| scenario | module | baseline | floor | module / baseline | module - idle |")
    print("|---|---|---|---|---|---|")
    for scenario, measured in memory:
        module_peak, baseline_peak = peaks[(scenario.key, "module")], peaks[(scenario.key, "baseline")]
        assert module_peak is not None
        assert baseline_peak is not None
        floor_peak = peaks.get((scenario.key, "floor"))
        floor_text = show_bytes(floor_peak) if floor_peak is not None else ("n/a" if "floor" in measured else "-")
        # Without events the module holds one line at a time, whatever the size of the output.
        beyond = show_bytes(module_peak - idle) if not scenario.json_events else "-"
        print(
            f"| {scenario.title} | {show_bytes(module_peak)} | {show_bytes(baseline_peak)} | {floor_text} | "
            f"{module_peak / baseline_peak:.2f} | {beyond} |"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, no 1 GB memory figures")
    parser.add_argument("--only", nargs="+", choices=list(BY_KEY), help="time these scenarios only")
    parser.add_argument("--cpus", help="pin the run to these processors, as taskset -c takes them (Linux)")
    options = parser.parse_args()
    pin(options.cpus)

    agent, floor_library = build()
    drivers.use_agent(agent)
    floor = drivers.Floor(floor_library)

    timings: dict[str, Timings] = {}
    for scenario in SCENARIOS:
        if options.only and scenario.key not in options.only:
            continue
        rounds = scenario.quick_rounds if options.quick else scenario.rounds
        progress(f"timing {scenario.title}: {rounds} rounds")
        timings[scenario.key] = measure(scenario, agent, floor, rounds)
    if options.only:
        print_times(timings)
        return

    memory = QUICK_MEMORY if options.quick else MEMORY
    progress("measuring peak memory")
    idle = peak("idle", agent, BY_KEY["tiny"])
    assert idle is not None
    peaks = {
        (scenario.key, driver): peak(driver, agent, scenario) for scenario, measured in memory for driver in measured
    }

    command = " ".join(["python bench/run.py", *sys.argv[1:]])
    print(
        f"`{command}` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: vurda {vurda.__version__}, "
        f"Python {platform.python_version()}, {platform.system()} {platform.machine()}, {os.cpu_count()} cores."
        + pinned_note()
    )
    print()
    print_times(timings)
    print()
    print_peaks(peaks, idle, memory)

    def median_ratio(key: str, top: str, bottom: str) -> float:
        return statistics.median(ratios(timings[key], top, bottom))

    def seconds_per_byte(key: str) -> float:
        return statistics.median(timings[key].seconds["module"]) / timings[key].output_bytes

    def peak_of(key: str, driver: str) -> int:
        value = peaks[(key, driver)]
        assert value is not None
        return value

    checks = [
        Check("tiny stream: module / floor", median_ratio("tiny", "module", "floor"), True, 1.05),
        Check("100 MB, events: baseline / module", median_ratio("100M", "baseline", "module"), False, 1.25),
        Check("100 MB, events: module / floor", median_ratio("100M", "module", "floor"), True, 1.10),
        Check("100 MB, no events: module / baseline", median_ratio("100M-", "module", "baseline"), True, 0.15),
        Check(
            "peak memory, 100 MB, events: module / baseline",
            peak_of("100M", "module") / peak_of("100M", "baseline"),
            True,
            0.9,
        ),
        Check(
            "peak memory, 100 MB, no events: (module - idle) / (output + 40 MiB)",
            (peak_of("100M-", "module") - idle) / (timings["100M-"].output_bytes + 40 * MIB),
            True,
            1,
        ),
        Check(
            "growth, no events: module time per byte, 1 GB / 10 MB",
            seconds_per_byte("1G-") / seconds_per_byte("10M-"),
            True,
            1.2,
        ),
    ]
    print()
    print("| target | figure | limit | met |")
    print("|---|---|---|---|")
    for check in checks:
        print(f"| {check.what} | {check.figure:.2f} | {check.limit} | {'yes' if check.met else 'no'} |")


if __name__ == "__main__":
    main()
