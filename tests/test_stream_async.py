"""`vurda.astream`: the stream on the event loop, which it never blocks.

A heartbeat task ticks every 10 ms; its ticks keep coming while the stream
waits for output and while a stop waits out the grace.
"""

import asyncio
import time

import pytest
from conftest import assert_group_gone, live_group_members
from test_stream_stop import GRACE, SLACK, STUBBORN

import vurda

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
