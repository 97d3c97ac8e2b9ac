"""Two builds of vurda side by side, call by call under the same load.

    python bench/ab.py PYTHON_A PYTHON_B [--rounds N] [--only SCENARIO ...] [--cpus LIST]

PYTHON_A and PYTHON_B are interpreters in whose environments the two builds
are installed (for example two venvs' bin/python). Each runs a worker of this
file that imports its vurda once; the workers take the same calls in turn, A
then B in one round and B then A in the next, so that a drift in the
machine's load falls on both alike. Every call is timed inside its worker:
wall seconds and processor seconds (user and system of every thread of the
worker; the agent's are not in it). Prints, per scenario, both builds' median
times and the medians of the same-round ratios B / A, with their range.
--cpus pins both workers and their agents, as `taskset -c LIST` would.

Scenarios: the keys of bench/run.py (vurda.run on the same streams, events
wanted or not), and stream:100M, stream-kept:100M and stream:tiny
(vurda.stream, the events dropped as they come or kept in a list).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))


@dataclass(frozen=True)
class Call:
    driver: str  # run, stream or stream-kept
    prompt: str
    events: bool
    calls: int  # calls per round; times are per call


def scenarios() -> dict[str, Call]:
    import run as run_bench

    found = {
        f"run:{scenario.key}": Call("run", scenario.prompt, scenario.json_events, scenario.calls)
        for scenario in run_bench.SCENARIOS
    }
    found["stream:100M"] = Call("stream", "100000 1024 8", True, 1)
    found["stream-kept:100M"] = Call("stream-kept", "100000 1024 8", True, 1)
    found["stream:tiny"] = Call("stream", "1 512 8", True, 100)
    return found


DEFAULT = ("run:tiny", "run:100M", "run:100M-", "stream:100M", "stream-kept:100M", "stream:tiny")


# --- the worker, in the interpreter of one build ----------------------------


def worker() -> None:
    import run as run_bench

    import vurda

    def one(call: Call) -> Any:
        if call.driver == "run":
            return vurda.run(call.prompt, json_events=call.events)
        with vurda.stream(call.prompt) as events:
            if call.driver == "stream-kept":
                return list(events)
            for _ in events:
                pass
        return events.result

    print(json.dumps({"vurda": str(Path(vurda.__file__).parent)}), flush=True)
    for line in sys.stdin:
        call = Call(**json.loads(line))
        if call.calls == 1:
            gc.collect()  # each large run starts from the same collector state
        wall = processor = 0.0
        for _ in range(call.calls):
            elapsed, used = run_bench.timed(lambda call=call: one(call))
            wall += elapsed
            processor += used
        print(json.dumps({"wall": wall / call.calls, "processor": processor / call.calls}), flush=True)


# --- the parent -------------------------------------------------------------


class Worker:
    def __init__(self, python: str, agent: Path) -> None:
        environment = dict(os.environ, VURDA_BIN=str(agent))
        environment.pop("VURDA_FAKE_RESULT", None)
        self.process = subprocess.Popen(
            [python, str(Path(__file__).resolve()), "--worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment,
        )
        self.vurda = self._answer()["vurda"]

    def _answer(self) -> dict[str, Any]:
        stdout: IO[str] | None = self.process.stdout
        assert stdout is not None
        line = stdout.readline()
        if not line:
            raise RuntimeError("a worker ended early")
        return json.loads(line)

    def time(self, call: Call) -> tuple[float, float]:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(call.__dict__) + "\n")
        self.process.stdin.flush()
        answer = self._answer()
        return answer["wall"], answer["processor"]

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


def main() -> None:
    import run as run_bench
    from run import progress, show_ratio, show_time

    known = scenarios()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("python_a")
    parser.add_argument("python_b")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", nargs="+", choices=list(known), default=list(DEFAULT))
    parser.add_argument("--cpus", help="pin both builds to these processors, as taskset -c takes them (Linux)")
    options = parser.parse_args()
    run_bench.pin(options.cpus)

    agent, _ = run_bench.build()
    builds = {"A": Worker(options.python_a, agent), "B": Worker(options.python_b, agent)}
    wall: dict[tuple[str, str], list[float]] = {}
    processor: dict[tuple[str, str], list[float]] = {}
    try:
        for round_index in range(options.rounds):
            progress(f"round {round_index + 1} of {options.rounds}")
            order = ("A", "B") if round_index % 2 == 0 else ("B", "A")
            for key in options.only:
                for name in order:
                    elapsed, used = builds[name].time(known[key])
                    wall.setdefault((key, name), []).append(elapsed)
                    processor.setdefault((key, name), []).append(used)
    finally:
        for build in builds.values():
            build.close()

    def ratio(times: dict[tuple[str, str], list[float]], key: str) -> str:
        return show_ratio([b / a if a else float("nan") for a, b in zip(times[(key, "A")], times[(key, "B")])])

    command = " ".join(["python bench/ab.py", *sys.argv[1:]])
    print(f"`{command}`, {options.rounds} rounds.{run_bench.pinned_note()}")
    print(f"A: {builds['A'].vurda}; B: {builds['B'].vurda}")
    print()
    print("| scenario | A | B | B / A | A, processor | B, processor | B / A, processor |")
    print("|---|---|---|---|---|---|---|")
    for key in options.only:
        print(
            f"| {key} | {show_time(wall[(key, 'A')])} | {show_time(wall[(key, 'B')])} | {ratio(wall, key)} | "
            f"{show_time(processor[(key, 'A')])} | {show_time(processor[(key, 'B')])} | {ratio(processor, key)} |"
        )


if __name__ == "__main__":
    if sys.argv[1:] == ["--worker"]:
        worker()
    else:
        main()
