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
# A sanitizer's runtime holds freed memory back and keeps its own beside it: resident memory says nothing then.
memory_measured = pytest.mark.skipif(
    any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("asan", "tsan")),
    reason="resident memory under a sanitizer's runtime",
)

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


def usable_processors():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def expected_threads(processors):
    """The reading thread, and as many helpers (up to two) as leave a processor to the caller;
    none on one or two processors, where threads could only take turns with the caller and the
    agent."""
    if processors <= 2:
        return []
    helpers = min(max(processors - 1, 1), 3) - 1
    return ["vurda-lines"] * helpers + ["vurda-output"]


def test_the_threads_read_a_large_output_and_end_with_it(use_agent, leak_checked):
    use_agent(LARGE)
    expected = expected_threads(usable_processors())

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


# Pins itself to its first PROCESSORS processors, then reports the stream's threads
# once its agent's output is large enough to start them.
PINNED = """
import os, sys, time
sys.path.insert(0, sys.argv[2])
import test_stream_threads as here
import vurda
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: int(sys.argv[1])])
with vurda.stream("p") as agent:
    for event in agent:
        if event.get("n") == 1000:
            print(" ".join(here.threads_once(here.expected_threads(int(sys.argv[1])))), flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="pins with sched_setaffinity")
@pytest.mark.parametrize("processors", [1, 2, 3, 4])
def test_helpers_fit_the_processors_the_process_may_use(use_agent, processors):
    if usable_processors() < processors:
        pytest.skip(f"needs {processors} processors")
    use_agent(LARGE)
    pinned = subprocess.run(
        [sys.executable, "-c", PINNED, str(processors), os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert pinned.stdout.split() == expected_threads(processors)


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


def in_a_fresh_interpreter(host):
    """What `host` prints, run in an interpreter of its own (the agent is the one use_agent named)."""
    done = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=60, check=True)
    return done.stdout


# Takes the events of LARGE and, at the thousandth, prints what HOST_LOOK says of the stream's threads.
HOST_LOOK = """
import os, sys, time, vurda
sys.path.insert(0, {tests!r})
from test_stream_threads import threads, threads_once
{before}
with vurda.stream("p") as agent:
    for event in agent:
        if event.get("n") == 1000:
            print({look})
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="sets the process's processors")
@pytest.mark.parametrize("processors", [1, 2])
def test_a_process_kept_to_one_or_two_processors_reads_on_the_callers_thread(use_agent, processors):
    if usable_processors() < processors:
        pytest.skip(f"needs {processors} processors")
    use_agent(LARGE)
    host = HOST_LOOK.format(
        tests=os.path.dirname(__file__),
        before=f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{processors}])",
        look="(threads(), time.sleep(0.2), threads())[::2]",
    )
    assert in_a_fresh_interpreter(host) == "([], [])\n"


def blocked_signals():
    """For each thread of the stream's: the numbers of the signals it blocks."""
    masks = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if not comm.read().startswith("vurda-"):
                    continue
            with open(f"/proc/self/task/{task}/status") as status:
                mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        masks.append({number for number in range(1, 65) if mask >> (number - 1) & 1})
    return masks


# The signals sent to the process stay for the interpreter's threads; the faults
# a thread causes itself reach the process's handler (faulthandler) on it.
SIGNALS_BLOCKED = {
    signal.SIGINT: True,
    signal.SIGTERM: True,
    signal.SIGCHLD: True,
    signal.SIGALRM: True,
    signal.SIGUSR1: True,
    signal.SIGPIPE: True,
    signal.SIGSEGV: False,
    signal.SIGBUS: False,
    signal.SIGFPE: False,
    signal.SIGILL: False,
    signal.SIGTRAP: False,
    signal.SIGSYS: False,
}


# The result comes a while after the rest, so that the threads are still there
# to look at, however soon they have read the rest.
PAUSED_BEFORE_RESULT = """
import json, os, time
os.write(1, "".join(json.dumps({"type": "tick", "n": n, "pad": "x" * 100}) + "\\n" for n in range(40000)).encode())
time.sleep(0.5)
os.write(1, b'{"type": "turn.result", "result": "done"}\\n')
"""


def test_the_threads_block_the_signals_sent_but_not_their_own_faults(use_agent):
    if not expected_threads(usable_processors()):
        pytest.skip("no reading threads on this machine's processors")
    use_agent(PAUSED_BEFORE_RESULT)
    masks = []
    with vurda.stream("p") as agent:
        for event in agent:
            if not masks and event.get("n") == 39999:
                masks = blocked_signals()
    assert masks
    for mask in masks:
        assert {sig: sig in mask for sig in SIGNALS_BLOCKED} == SIGNALS_BLOCKED


# One huge last line, read as JSON on the threads for longer than idle_timeout
# after its last byte was read, written at once by an agent that then ends
# (cat, which starts at once, under a sanitizer's runtime too).
def test_idle_timeout_does_not_pass_while_the_threads_read_the_last_line(use_agent, tmp_path):
    output = tmp_path / "output"
    output.write_bytes(b'{"type":"turn.result","result":"' + b"\\n" * 50_000_000 + b'"}\n')
    use_agent(f"#!/bin/sh\nexec cat {output}\n")
    with vurda.stream("p", idle_timeout=0.2) as agent:
        events = [event["type"] for event in agent]
    assert events == ["turn.result"]
    assert agent.result == "\n" * 50_000_000


# 48 lines of 4 MiB, taken by a caller that spends 10 ms over each: the peak
# resident memory above the interpreter's before the stream, in MiB.
HOST_SLOW_CALLER = """
import time, vurda

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024

before = peak()
with vurda.stream("p") as agent:
    for event in agent:
        time.sleep(0.01)
print(round(peak() - before))
"""

FOUR_MIB_LINES = """
import json, os
line = (json.dumps({"type": "tick", "text": "x" * (4 * 2**20 - 30)}) + "\\n").encode()
for _ in range(48):
    os.write(1, line)
os.write(1, b'{"type":"turn.result","result":"done"}\\n')
"""


@memory_measured
def test_what_waits_for_a_slow_caller_is_bounded(use_agent):
    use_agent(FOUR_MIB_LINES)
    # The budget, the line being read, the line in the caller's hands and its
    # tape, the pipe: some 40 MiB; the output is 192 MiB.
    assert int(in_a_fresh_interpreter(HOST_SLOW_CALLER)) < 100


# What an open stream still holds, resident, in MiB, once the caller has the
# event after a huge one; the agent writes on only once the gate is opened.
HOST_HELD = """
import gc, pathlib, vurda

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

before = resident()
with vurda.stream("p", timeout=60) as agent:
    next(agent)
    next(agent)
    gc.collect()
    print(round(resident() - before))
    pathlib.Path({gate!r}).touch()
    for _ in agent:
        pass
"""


@memory_measured
def test_an_open_stream_gives_back_the_room_of_a_huge_line(use_agent, tmp_path):
    gate = tmp_path / "gate"
    use_agent(
        f"""
import os, pathlib, time
os.write(1, b'{{"type":"huge","text":"' + b"QUJD" * 16_000_000 + b'"}}\\n{{"type":"after"}}\\n')
while not pathlib.Path({str(gate)!r}).exists():
    time.sleep(0.01)
os.write(1, b'{{"type":"turn.result","result":"done"}}\\n')
"""
    )
    # The 64 MB line was held by the open line's room, the tape of the caller and the threads' spare
    # tapes; now only what the allocator keeps of small pieces stays.
    assert int(in_a_fresh_interpreter(HOST_HELD.format(gate=str(gate)))) < 16
