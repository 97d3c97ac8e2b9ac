"""A large output is read, and its lines read as JSON, on threads of the
stream's own while the caller builds the events: the threads start once a read
fills the stream's buffer, end with the output, and every stop ends them too,
also while they wait for the caller to take what they recorded. (What the
events are is `run`'s: tests/test_stream_differential.py holds large outputs.)
"""

import asyncio
import gc
import os
import signal
import subprocess
import sys
import time

import pytest
from conftest import assert_group_gone, wait_for_no_children

import vurda

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")

GRACE = 0.2
SLACK = 3.0

# Writes 1 KiB events without end, ignores SIGTERM and leaves a grandchild that
# keeps the output open: only the SIGKILL to the group ends them.
LOUD = """
import json, os, signal
signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.fork() == 0:
    import time
    time.sleep(60)
    os._exit(0)
line = json.dumps({"type": "tick", "pgid": os.getpgrp(), "text": "x" * 1000}) + "\\n"
block = (line * 256).encode()
while True:
    os.write(1, block)
"""

# Writes 5 MB in one go, so that the stream's first reads fill its buffer, and more than
# its threads may hold recorded: they cannot have read it all while the caller pauses.
LARGE = """
import json, os
events = [{"type": "tick", "n": n, "z%d" % (n % 1500): "caf\\u00e9 \\u2713 " * 5} for n in range(40000)]
events.append({"type": "turn.result", "result": "done"})
os.write(1, "".join(json.dumps(event) + "\\n" for event in events).encode())
"""


def threads():
    """The names of the stream's threads alive in this process, sorted."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                name = comm.read().strip()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        if name.startswith("vurda-"):
            names.append(name)
    return sorted(names)


def threads_once(expected):
    """The stream's threads once they are `expected` (a thread is named once it runs), or after SLACK."""
    deadline = time.monotonic() + SLACK
    while threads() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads()


def settled_threads():
    """The stream's threads once none is left, or after SLACK."""
    deadline = time.monotonic() + SLACK
    while threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads()


def test_the_threads_read_a_large_output_and_end_with_it(use_agent, leak_checked):
    use_agent(LARGE)
    # The reading thread, and as many helpers (up to two) as leave a processor to this thread.
    helpers = min(max((os.cpu_count() or 1) - 1, 1), 3) - 1
    expected = ["vurda-lines"] * helpers + ["vurda-output"]

    def read():
        seen = []
        with vurda.stream("p") as agent:
            for event in agent:
                if event.get("n") == 1000:
                    seen.append(threads_once(expected))
                last = event
        return seen, last, agent.result

    seen, last, result = leak_checked(read)
    assert seen == [expected]
    assert last == {"result": "done", "type": "turn.result"}
    assert result == "done"
    assert settled_threads() == []


def start(**limits):
    agent = vurda.stream("p", grace=GRACE, **limits)
    return agent, next(agent)["pgid"]


def kept_waiting_then_closed():
    agent, pgid = start()
    time.sleep(0.3)  # the threads fill what may wait and wait themselves
    agent.close()
    return pgid


def collected_unclosed():
    agent, pgid = start()
    for _ in range(5000):
        next(agent)
    del agent
    gc.collect()
    wait_for_no_children()  # the stop goes on in the background
    return pgid


def interrupted():
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    agent, pgid = start()
    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            for _ in agent:
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # The handler may have run between two events, outside the stream: then
    # the stream stops once collected, in the background.
    del agent
    wait_for_no_children()
    return pgid


def timed_out():
    agent, pgid = start(timeout=0.3)
    with pytest.raises(TimeoutError, match=r"ran longer than the timeout of 0\.3 seconds"):
        for _ in agent:
            pass
    return pgid


def cancelled_async():
    async def main():
        pgid = []

        async def read():
            async for event in vurda.astream("p", grace=GRACE):
                pgid.append(event["pgid"])

        task = asyncio.ensure_future(read())
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return pgid[0]

    return asyncio.run(main())


STOPS = {
    "close after keeping the threads waiting": kept_waiting_then_closed,
    "collected unclosed": collected_unclosed,
    "KeyboardInterrupt from a signal handler": interrupted,
    "timeout": timed_out,
    "asyncio task cancelled": cancelled_async,
}


@pytest.mark.parametrize("stop", STOPS)
def test_every_stop_ends_the_threads_and_the_group(stop, use_agent, leak_checked):
    use_agent(LOUD)
    started = time.monotonic()
    pgid = leak_checked(STOPS[stop])
    assert time.monotonic() - started < 0.3 + GRACE + SLACK
    assert settled_threads() == []
    assert_group_gone(pgid, SLACK)


def test_a_forked_child_that_exits_leaves_the_parents_threads_alone(use_agent, tmp_path):
    gate = tmp_path / "gate"
    use_agent(
        f"""
import json, os, pathlib, time
os.write(1, (json.dumps({{"type": "tick", "text": "x" * 1000}}) + "\\n").encode() * 2000)
while not pathlib.Path({str(gate)!r}).exists():
    time.sleep(0.01)
print(json.dumps({{"type": "turn.result", "result": "still here"}}), flush=True)
"""
    )
    host = f"""
import os, pathlib, sys, vurda
agent = vurda.stream("p", timeout=20)
for _ in range(100):
    next(agent)
child = os.fork()
if child == 0:
    sys.exit(0)  # the exit handlers run in the child, and its stream object goes
os.waitpid(child, 0)
pathlib.Path({str(gate)!r}).touch()
print(sum(1 for _ in agent), agent.result, flush=True)
"""
    done = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=30, check=True)
    assert done.stdout == "1901 still here\n"
