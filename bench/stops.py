"""The stop and start figures of vurda's streams, against stand-in agents.

    python bench/stops.py [--only NAME ...] [--streams N] [--churn-seconds S] [--rounds N]

- many-stops: N streams (default 100) whose agents ignore SIGTERM, with a
  grace of 1 s, all stopped at once (close() from a thread each): the time
  until the last close() returned, and until the last agent was reaped;
- environ-churn: streams started one after another for S seconds (default
  30) while another thread adds and removes variables of os.environ: starts,
  and starts that failed;
- close-elsewhere: a thread iterates a stream and another calls close(): the
  time from close() until the iterating next() ended, for an agent that ends
  on SIGTERM and for one that ignores it with a grace of 0 (median and range
  over the rounds).

Run it with an interpreter in which vurda is installed; it writes its agents
into a temporary folder. Prints one JSON object per figure.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import vurda

STUBBORN = """
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print('{"type":"started"}', flush=True)
time.sleep(600)
"""

YIELDING = """
import time
print('{"type":"started"}', flush=True)
time.sleep(600)
"""

TINY = '#!/bin/sh\necho \'{"type":"turn.result","result":1}\'\n'


def agent(folder: Path, name: str, body: str) -> str:
    path = folder / name
    path.write_text(body if body.startswith("#!") else f"#!{sys.executable}\n{body}")
    path.chmod(0o755)
    return str(path)


def no_children_left(limit: float) -> None:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                time.sleep(0.001)
                continue
        except ChildProcessError:
            return
    raise RuntimeError("agents left behind")


def many_stops(folder: Path, count: int) -> dict:
    program = agent(folder, "stubborn", STUBBORN)
    streams = [vurda.stream("p", grace=1.0, executable=program) for _ in range(count)]
    for each in streams:
        next(each)
    closers = [threading.Thread(target=each.close) for each in streams]
    began = time.monotonic()
    for closer in closers:
        closer.start()
    for closer in closers:
        closer.join()
    closed = time.monotonic() - began
    no_children_left(30)
    reaped = time.monotonic() - began
    return {
        "figure": "many-stops",
        "streams": count,
        "grace": 1.0,
        "all closed s": round(closed, 3),
        "all reaped s": round(reaped, 3),
    }


def environ_churn(folder: Path, seconds: float) -> dict:
    program = agent(folder, "tiny", TINY)
    stop = threading.Event()

    def churn() -> None:
        names = [f"VURDA_BENCH_CHURN_{n}" for n in range(64)]
        while not stop.is_set():
            for name in names:
                os.environ[name] = name
            for name in names:
                del os.environ[name]

    churner = threading.Thread(target=churn)
    churner.start()
    starts = failures = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            starts += 1
            try:
                with vurda.stream("p", executable=program) as each:
                    list(each)
            except RuntimeError:
                failures += 1
    finally:
        stop.set()
        churner.join()
    return {"figure": "environ-churn", "seconds": seconds, "starts": starts, "failed": failures}


def close_elsewhere(folder: Path, rounds: int) -> list[dict]:
    found = []
    for kind, body, grace in (("ends on SIGTERM", YIELDING, 5.0), ("ignores SIGTERM, grace 0", STUBBORN, 0.0)):
        program = agent(folder, kind.split()[0], body)
        took = []
        for _ in range(rounds):
            stream = vurda.stream("p", grace=grace, executable=program)
            next(stream)
            ended = threading.Event()
            ended_at: list[float] = []

            def iterate(stream=stream, ended=ended, ended_at=ended_at) -> None:
                for _ in stream:
                    pass
                ended_at.append(time.monotonic())
                ended.set()

            worker = threading.Thread(target=iterate)
            worker.start()
            time.sleep(0.05)  # the worker waits inside next()
            began = time.monotonic()
            stream.close()
            ended.wait(30)
            worker.join()
            took.append(ended_at[0] - began)
        found.append(
            {
                "figure": "close-elsewhere",
                "agent": kind,
                "rounds": rounds,
                "median ms": round(statistics.median(took) * 1e3, 2),
                "range ms": [round(min(took) * 1e3, 2), round(max(took) * 1e3, 2)],
            }
        )
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", nargs="+", choices=["many-stops", "environ-churn", "close-elsewhere"])
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--churn-seconds", type=float, default=30.0)
    parser.add_argument("--rounds", type=int, default=20)
    options = parser.parse_args()
    wanted = options.only or ["many-stops", "environ-churn", "close-elsewhere"]
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        if "many-stops" in wanted:
            print(json.dumps(many_stops(folder, options.streams)), flush=True)
        if "environ-churn" in wanted:
            print(json.dumps(environ_churn(folder, options.churn_seconds)), flush=True)
        if "close-elsewhere" in wanted:
            for figure in close_elsewhere(folder, options.rounds):
                print(json.dumps(figure), flush=True)


if __name__ == "__main__":
    main()
