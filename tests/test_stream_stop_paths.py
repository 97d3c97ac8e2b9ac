"""The stop paths of a stream, and their faults, on both outputs (read on the
caller's thread, or on threads of their own once the agent writes fast) and
both drivers (`stream`, `astream`).

The agent writes a first event with its group id, then either nothing more
("caller's thread") or events without end ("threads"). On SIGTERM it notes it
in a file; it ends only at SIGKILL, unless it is told to leave at SIGTERM.
"""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import assert_group_gone, live_group_members, wait_for_no_children

import vurda

GRACE = 0.3
SLACK = 5.0  # a hang guard, and what a loaded machine may add

OUTPUTS = ["caller's thread", "threads"]


def agent_source(output, mark, leave_at_sigterm=False):
    return f"""
import json, os, signal, sys, time

def noted(signum, frame):
    with open({str(mark)!r}, "a") as file:
        file.write("TERM\\n")
    if {leave_at_sigterm!r}:
        os._exit(0)

signal.signal(signal.SIGTERM, noted)
os.write(1, (json.dumps({{"type": "started", "pgid": os.getpgrp()}}) + "\\n").encode())
if {output == "threads"!r}:
    block = ((json.dumps({{"type": "tick", "text": "x" * 1000}}) + "\\n") * 256).encode()
    try:
        while True:
            os.write(1, block)
    except BrokenPipeError:  # the stream let go of the output: only SIGKILL ends this
        pass
while True:
    time.sleep(60)
"""


def terms(mark):
    """How many SIGTERMs the agent noted."""
    return mark.read_text().count("TERM") if mark.exists() else 0


def run_host(source):
    """Runs `source` in a new interpreter; its stdout, stderr."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=60, check=True
    )
    return done.stdout, done.stderr


# ----- the blocking driver -----


def stream_close(mark):
    agent = vurda.stream("p", grace=GRACE)
    pgid = next(agent)["pgid"]
    agent.close()
    assert terms(mark) == 1
    return pgid


def stream_collected(mark):
    agent = vurda.stream("p", grace=GRACE)
    pgid = next(agent)["pgid"]
    del agent
    gc.collect()
    # Collecting never waits out the grace: the group outlives the collection.
    assert live_group_members(pgid)
    wait_for_no_children()
    assert terms(mark) == 1
    return pgid


def stream_forked_child(mark):
    agent = vurda.stream("p", grace=GRACE)
    pgid = next(agent)["pgid"]
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        outcome = b"none"
        try:
            next(agent)
        except RuntimeError as error:
            outcome = str(error).encode()
        except BaseException as error:  # reported to the parent
            outcome = repr(error).encode()
        os.write(write_end, outcome)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        outcome = reader.read().decode()
    os.waitpid(child, 0)
    assert outcome.startswith("the stream belongs to the process that started it")
    # The parent's stream is untouched, and stops its agent.
    agent.close()
    assert terms(mark) == 1
    return pgid


def stream_huge_grace(mark):
    # A grace past what the clock holds waits as long as it may: SIGTERM first.
    agent = vurda.stream("p", grace=1e10)
    pgid = next(agent)["pgid"]
    agent.close()
    assert terms(mark) == 1
    return pgid


def stream_exit_with_a_daemon_thread_inside(mark):
    stdout, stderr = run_host(
        f"""
        import json, threading, time, vurda
        agent = vurda.stream("p", grace={GRACE})
        first = next(agent)
        threading.Thread(target=lambda: [None for _ in agent], daemon=True).start()
        time.sleep(0.2)  # the thread is inside the stream, waiting
        print(json.dumps(first), flush=True)
        """
    )
    assert stderr == ""
    # The thread inside gets the stop every stream gets: SIGTERM, the grace, SIGKILL.
    assert terms(mark) == 1
    return json.loads(stdout)["pgid"]


# ----- the asyncio driver -----


async def astream_aclose_from_another_task(mark):
    loop = asyncio.get_running_loop()
    agent = vurda.astream("p", grace=GRACE)
    pgid = (await agent.__anext__())["pgid"]

    async def read():
        async for _ in agent:
            pass
        return "ended"

    reader = asyncio.ensure_future(read())
    await asyncio.sleep(0.1)
    await agent.aclose()
    # The reading task ended as the stop began, and no callback is left on a
    # descriptor the stream closed.
    assert reader.done()
    assert await reader == "ended"
    assert terms(mark) == 1
    watched = getattr(getattr(loop, "_selector", None), "get_map", lambda: None)()
    if watched is not None:
        own = {sock.fileno() for sock in (getattr(loop, "_ssock", None),) if sock is not None}  # the loop's wake-up
        assert [key.fd for key in watched.values() if key.fd not in own] == []
    return pgid


async def astream_second_task(mark):
    agent = vurda.astream("p", grace=GRACE)
    pgid = (await agent.__anext__())["pgid"]

    async def read():
        async for _ in agent:
            pass

    first = asyncio.ensure_future(read())
    await asyncio.sleep(0.1)
    with pytest.raises(RuntimeError, match="the stream is in use by another thread"):
        await asyncio.wait_for(agent.__anext__(), SLACK)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert terms(mark) == 1
    return pgid


async def astream_collected_after_break(mark):
    agent = vurda.astream("p", grace=GRACE)
    async for event in agent:
        pgid = event["pgid"]
        break
    del agent
    gc.collect()
    # The loop is not held for the grace: the group outlives the collection.
    assert live_group_members(pgid)
    wait_for_no_children()
    assert terms(mark) == 1
    return pgid


async def astream_huge_grace(mark):
    agent = vurda.astream("p", grace=1e10)
    pgid = (await agent.__anext__())["pgid"]
    await agent.aclose()
    assert terms(mark) == 1
    return pgid


def astream_exit_with_a_loop_in_a_daemon_thread(mark):
    stdout, stderr = run_host(
        f"""
        import asyncio, json, threading, time, vurda
        started = threading.Event()
        first = []

        async def read():
            agent = vurda.astream("p", grace={GRACE})
            async for event in agent:
                if not first:
                    first.append(event)
                    started.set()

        threading.Thread(target=lambda: asyncio.run(read()), daemon=True).start()
        started.wait(10)
        print(json.dumps(first[0]), flush=True)
        """
    )
    # No traceback from the thread that the stop leaves parked.
    assert stderr == ""
    assert terms(mark) == 1
    return json.loads(stdout)["pgid"]


# path -> (how, whether the agent leaves at SIGTERM)
PATHS = {
    "stream: close": (stream_close, False),
    "stream: collected unclosed": (stream_collected, False),
    "stream: a forked child's call": (stream_forked_child, False),
    "stream: a grace past the clock": (stream_huge_grace, True),
    "stream: exit with a daemon thread inside": (stream_exit_with_a_daemon_thread_inside, False),
    "astream: aclose from another task": (astream_aclose_from_another_task, False),
    "astream: a second task": (astream_second_task, False),
    "astream: collected after break": (astream_collected_after_break, False),
    "astream: a grace past the clock": (astream_huge_grace, True),
    "astream: exit with a loop in a daemon thread": (astream_exit_with_a_loop_in_a_daemon_thread, False),
}


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("path", PATHS)
def test_every_stop_path_ends_the_group(path, output, use_agent, tmp_path, leak_checked):
    how, leave_at_sigterm = PATHS[path]
    mark = tmp_path / "terminated"
    use_agent(agent_source(output, mark, leave_at_sigterm))

    def run():
        outcome = how(mark)
        return asyncio.run(outcome) if asyncio.iscoroutine(outcome) else outcome

    pgid = leak_checked(run)
    assert_group_gone(pgid, SLACK)
