"""`vurda.astream`: the stream on the event loop, which it never blocks.

A heartbeat task ticks every 10 ms; its ticks keep coming while the stream
waits for output and while a stop waits out the grace.
"""

import asyncio
import collections
import os
import threading
import time

import pytest
from conftest import assert_group_gone, live_group_members
from test_stream_stop import GRACE, SLACK, STUBBORN

import vurda
import vurda._astream

RESULT = '{"type":"turn.result","result":{"b":true,"a":"done"}}'
SLOW = f"""
import time
print('{{"type":"first"}}', flush=True)
time.sleep(0.5)
print({RESULT!r}, flush=True)
"""


class Heartbeat:
    """Counts ticks of 10 ms and the longest gap between two."""

    def __init__(self):
        self.ticks = 0
        self.longest_gap = 0.0

    async def run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.ticks += 1
            self.longest_gap = max(self.longest_gap, now - last)
            last = now


def with_heartbeat(body):
    """Runs `body(heartbeat)` in a new loop, beside the heartbeat task."""

    async def main():
        heartbeat = Heartbeat()
        beating = asyncio.ensure_future(heartbeat.run())
        try:
            return await body(heartbeat), heartbeat
        finally:
            beating.cancel()

    return asyncio.run(main())


def test_events_and_result_as_they_come_while_the_loop_runs(use_agent, leak_checked):
    use_agent(SLOW)

    async def read(heartbeat):
        async with vurda.astream("p") as agent:
            events = [event async for event in agent]
        return events, agent.result

    (events, result), heartbeat = leak_checked(with_heartbeat, read)
    assert events == [{"type": "first"}, {"result": {"a": "done", "b": True}, "type": "turn.result"}]
    assert result == {"a": "done", "b": True}
    assert heartbeat.ticks >= 25  # about 50 in the half second the agent sleeps
    assert heartbeat.longest_gap < 0.2


FLOOD = f"""
import sys
block = ('{{"type":"item","text":"' + 'x' * 1000 + '"}}\\n') * 1024
for _ in range(250):
    sys.stdout.write(block)
print({RESULT!r})
"""


def test_an_agent_that_writes_faster_than_the_caller_reads_leaves_the_loop_its_turns(use_agent, leak_checked):
    use_agent(FLOOD)

    async def read(heartbeat):
        count = 0
        async with vurda.astream("p") as agent:
            async for _ in agent:
                count += 1
        return count

    count, heartbeat = leak_checked(with_heartbeat, read)
    assert count == 250 * 1024 + 1
    assert heartbeat.longest_gap < 0.1


class SteppingClock:
    """A monotonic clock that moves on a millisecond at each reading."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        self.now += 0.001
        return self.now


# Four agents that write faster than they are read: however many streams are
# busy, together they keep the loop for one slice of its time (two readings of
# the stepping clock) before each yields, rather than a slice each.
def test_the_streams_of_one_loop_share_one_slice_of_its_time(use_agent, monkeypatch):
    use_agent(FLOOD.replace("range(250)", "range(8)"))
    monkeypatch.setattr(vurda._astream, "time", SteppingClock())

    async def main():
        loop = asyncio.get_running_loop()
        turn = 0
        events_in_turn = collections.Counter()

        def next_turn():
            nonlocal turn
            turn += 1
            loop.call_soon(next_turn)

        async def read():
            async with vurda.astream("p") as agent:
                async for _ in agent:
                    events_in_turn[turn] += 1

        loop.call_soon(next_turn)
        await asyncio.gather(*(read() for _ in range(4)))
        return events_in_turn

    events_in_turn = asyncio.run(main())
    assert sum(events_in_turn.values()) == 4 * (8 * 1024 + 1)
    assert max(events_in_turn.values()) <= 3


def test_failures_are_streams(use_agent, leak_checked):
    use_agent("#!/bin/sh\necho '{\"n\":1}'\necho '" + RESULT + "'\nexit 3\n")

    async def read(heartbeat):
        events = []
        try:
            async for event in vurda.astream("p"):
                events.append(event)
        except RuntimeError as error:
            return events, str(error)
        return events, None

    (events, error), _ = leak_checked(with_heartbeat, read)
    assert error == "codex exited with exit status: 3"
    assert events == [{"n": 1}, {"result": {"a": "done", "b": True}, "type": "turn.result"}]


def started_then(action):
    """A body that takes the first event, then does `action(agent, heartbeat)`."""

    async def body(heartbeat):
        agent = vurda.astream("p", grace=GRACE, timeout=30)
        first = await agent.__anext__()
        started = time.monotonic()
        beats = heartbeat.ticks
        raised = await action(agent)
        return first, raised, time.monotonic() - started, heartbeat.ticks - beats

    return body


async def cancel_the_reading_task(agent):
    async def read():
        async for _ in agent:
            pass

    task = asyncio.ensure_future(read())
    await asyncio.sleep(0.1)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    return None


async def leave_async_with_early(agent):
    async with agent:
        pass


async def wait_for_a_short_timeout(agent):
    try:
        await asyncio.wait_for(agent.__anext__(), 0.1)
    except asyncio.TimeoutError:
        return "timed out"
    return None


async def idle_timeout(agent):
    # A new stream with its own deadline; the one given is closed first.
    await agent.aclose()
    limited = vurda.astream("p", grace=GRACE, idle_timeout=0.2)
    await limited.__anext__()
    try:
        await limited.__anext__()
    except TimeoutError as error:
        return str(error)
    return None


@pytest.mark.parametrize(
    ("action", "raised", "least"),
    [
        (cancel_the_reading_task, "cancelled", 0.1 + GRACE),
        (leave_async_with_early, None, GRACE),
        (wait_for_a_short_timeout, "timed out", 0.1 + GRACE),
        (idle_timeout, "codex wrote no output for 0.2 seconds (idle_timeout)", 2 * GRACE + 0.2),
    ],
    ids=["cancelled", "async with left early", "wait_for timing out", "idle_timeout"],
)
def test_each_async_stop_ends_the_group_without_blocking_the_loop(action, raised, least, use_agent, leak_checked):
    use_agent(STUBBORN)
    (first, outcome, took, beats), heartbeat = leak_checked(with_heartbeat, started_then(action))
    assert outcome == raised
    assert least <= took < least + SLACK
    assert beats >= least / 0.01 / 3  # the loop went on ticking through the grace
    assert heartbeat.longest_gap < 0.2
    assert_group_gone(first["pgid"])
    assert live_group_members(first["pgid"]) == []


# Records its start in the file the prompt names at once, writes an event,
# then stays, deaf to SIGTERM.
# Writes no event: a task that got past the start before aclose() came finds
# nothing to hand over either, however the start and the two tasks interleave.
RECORDS_ITS_START = """#!/bin/sh
trap '' TERM
for prompt; do :; done
echo $$ > "$prompt"
exec sleep 30
"""


def has_children():
    """Whether this process has a child, running or a zombie; reaps none."""
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


def wait_for_the_children_reaped(slack=5.0):
    """Until this process has no child, reaping none itself. A hang guard only."""
    deadline = time.monotonic() + slack
    while has_children() and time.monotonic() < deadline:
        time.sleep(0.01)


async def closed_before_its_first_step(agent):
    await agent.aclose()
    with pytest.raises(StopAsyncIteration):
        await agent.__anext__()


async def cancelled_while_it_starts(agent):
    task = asyncio.ensure_future(agent.__anext__())
    await asyncio.sleep(0)  # the task awaits the start
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await agent.aclose()  # as `async with` would after the cancellation


async def closed_by_another_task_while_it_starts(agent):
    task = asyncio.ensure_future(agent.__anext__())
    await asyncio.sleep(0)
    await agent.aclose()
    with pytest.raises(StopAsyncIteration):
        await task


# The agent starts off the loop's thread while the loop goes on: whatever comes
# before that start is over leaves no process, zombie or descriptor behind.
@pytest.mark.parametrize(
    "action",
    [
        closed_before_its_first_step,
        cancelled_while_it_starts,
        closed_by_another_task_while_it_starts,
    ],
    ids=[
        "closed before its first step",
        "cancelled while it starts",
        "closed by another task while it starts",
    ],
)
def test_a_start_cut_short_leaves_nothing_behind(action, use_agent, leak_checked, tmp_path):
    use_agent(RECORDS_ITS_START)
    record = tmp_path / "started"

    async def body():
        await action(vurda.astream(str(record), grace=GRACE))

    def run():
        asyncio.run(body())
        wait_for_the_children_reaped()

    leak_checked(run)
    recorded = record.read_text() if record.exists() else ""
    if recorded:  # empty when the agent was killed as it wrote it
        assert live_group_members(int(recorded)) == []


# The start threads are there for the starts under way only: an idle one would
# stay in the process, and a later fork would share it with the child.
def test_no_start_thread_stays_once_the_starts_are_done(use_agent):
    use_agent("#!/bin/sh\necho '" + RESULT + "'\n")

    async def read_some():
        async def read():
            async with vurda.astream("p") as agent:
                return [event async for event in agent]

        return await asyncio.gather(*(read() for _ in range(16)))

    assert asyncio.run(read_some()) == [[{"result": {"a": "done", "b": True}, "type": "turn.result"}]] * 16
    deadline = time.monotonic() + 5.0  # a hang guard only
    while any(thread.name.startswith("vurda-start") for thread in threading.enumerate()):
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_a_start_failure_is_raised_by_the_first_step_as_run_raises_it(monkeypatch, tmp_path, leak_checked):
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "missing"))
    message = r"^failed to execute codex: No such file or directory \(os error 2\)$"
    with pytest.raises(RuntimeError, match=message):
        vurda.run("hi")

    async def first_step():
        agent = vurda.astream("hi")  # the start is under way: nothing raised here
        with pytest.raises(RuntimeError, match=message):
            await agent.__anext__()

    leak_checked(asyncio.run, first_step())
