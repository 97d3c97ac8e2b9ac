"""The keeper's own figures: its memory beside a large host, and what is left
of a burst of starts whose host is SIGKILLed at a random moment.

    python bench/keeper.py [--runs N] [--host-mib M] [--only memory|burst]

memory: a host holds M MiB (default 1024) of its own, then starts a stream;
the keeper's and the host's resident and proportional set sizes are read
from /proc (Linux), with their OOM scores.

burst: a host starts 50 streams (from one thread, from 8 threads, or as
astreams) and is SIGKILLed at a random moment of the burst; 2.5 s later the
agents still running are counted. N runs of each (default 25).

The agent is a small shell script of this run's own; vurda must be installed
in the running interpreter.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MEMORY_HOST = """
import json, os, sys
import vurda

held = b"x" * (int(sys.argv[1]) << 20)
agent = vurda.stream("stay silent", grace=0.5)
next(agent)
wanted = b"vurda-keeper\\0keep\\0%d\\0" % os.getpid()
for entry in os.listdir("/proc"):
    try:
        with open(f"/proc/{entry}/cmdline", "rb") as line:
            if line.read() == wanted:
                print(json.dumps({"keeper": int(entry)}), flush=True)
    except OSError:
        pass
sys.stdin.read()
"""

BURST_HOST = """
import asyncio, os, random, sys, threading, time
import vurda

how, count = sys.argv[1], 50
# A kill at a random moment of the burst, whose length the caller measured
# beforehand ("measure": no kill until the burst is over).
if sys.argv[2] != "measure":
    threading.Timer(random.uniform(0, float(sys.argv[2])), lambda: os.kill(os.getpid(), 9)).start()

def start(n):
    return [vurda.stream("stay silent", grace=0.5) for _ in range(n)]

def burst():
    if how == "thread":
        start(count)
    elif how == "threads":
        threads = [threading.Thread(target=start, args=(count // 8 + (i < count % 8),)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        async def main():
            agents = [vurda.astream("stay silent", grace=0.5) for _ in range(count)]
            await asyncio.gather(*(agent.__anext__() for agent in agents), return_exceptions=True)
        asyncio.run(main())

began = time.monotonic()
burst()
print(time.monotonic() - began, flush=True)
os.kill(os.getpid(), 9)
"""


def sizes(pid: int) -> dict[str, int]:
    """Resident and proportional set sizes in KiB, and the OOM score."""
    found = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss"):
                found[name] = int(rest.split()[0])
    with open(f"/proc/{pid}/oom_score") as score:
        found["oom_score"] = int(score.read())
    return found


def memory(agent: Path, host_mib: int) -> None:
    host = subprocess.Popen(
        [sys.executable, "-c", MEMORY_HOST, str(host_mib)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "VURDA_BIN": str(agent)},
    )
    try:
        keeper = json.loads(host.stdout.readline())["keeper"]
        time.sleep(0.2)
        host_sizes, keeper_sizes = sizes(host.pid), sizes(keeper)
        print(f"memory: host holding {host_mib} MiB")
        for name, measured in (("host", host_sizes), ("keeper", keeper_sizes)):
            print(
                f"  {name:7s} RSS {measured['Rss']:9d} KiB  PSS {measured['Pss']:9d} KiB"
                f"  oom_score {measured['oom_score']}"
            )
    finally:
        host.kill()
        host.wait()


def live_with(token: str) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                command = line.read()
            with open(f"/proc/{entry}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if token.encode() in command and state != b"Z":
            found.append(int(entry))
    return found


def burst_once(script: Path, agent: Path, how: str, length: float | str) -> tuple[int, float | None]:
    """Agents left 2.5 s after the kill, and the burst's length if it ended first."""
    host = subprocess.Popen(
        [sys.executable, str(script), how, str(length)],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "VURDA_BIN": str(agent)},
    )
    said = host.stdout.readline()
    host.wait()
    host.stdout.close()
    time.sleep(2.5)
    left = live_with(agent.name)
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return len(left), float(said) if said.strip() else None


def burst(agent: Path, runs: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        script = Path(folder) / "burst.py"
        script.write_text(BURST_HOST)
        for how in ("thread", "threads", "astreams"):
            # The burst's length, from a run that the kill comes after.
            _, length = burst_once(script, agent, how, "measure")
            length = length or 0.05
            results = [burst_once(script, agent, how, length) for _ in range(runs)]
            left = [count for count, _ in results]
            print(
                f"burst of 50 starts {how:8s} (burst {length * 1000:.0f} ms): runs with agents left "
                f"{sum(1 for count in left if count)} of {runs}, agents left {sum(left)}"
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=25)
    parser.add_argument("--host-mib", type=int, default=1024)
    parser.add_argument("--only", choices=["memory", "burst"])
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        token = f"vurda-bench-agent-{os.getpid()}-{random.getrandbits(24)}"
        agent = Path(folder) / token
        agent.write_text('#!/bin/sh\necho \'{"type":"started"}\'\nsleep 60 &\nwhile :; do sleep 0.05; done\n')
        agent.chmod(0o755)
        if options.only in (None, "memory"):
            memory(agent, options.host_mib)
        if options.only in (None, "burst"):
            burst(agent, options.runs)


if __name__ == "__main__":
    main()
