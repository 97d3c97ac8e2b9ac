"""The one stopper: every stop keeps its own deadline, none waits for another
nor for an unrelated child, none waits in waitpid, and none signals an id
that is no longer the agent's; a stop asked for from another thread or task
is the same stop; the timeout bounds the agent's run, not the caller's pace.
"""

import asyncio
import gc
import os
import signal
import threading
import time

import pytest
from conftest import assert_group_gone, live_group_members, wait_for_no_children

import vurda
import vurda._astream

SLACK = 10.0  # a generous bound for "it ends", far below the stops it must not wait for
RESULT = '{"type":"turn.result","result":1}'

# Ignores SIGTERM; tells its pgid; runs until killed.
STUBBORN = """
import json, os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print(json.dumps({"type": "started", "pgid": os.getpgrp(), "pid": os.getpid()}), flush=True)
time.sleep(120)
"""


def started(grace, **options):
    agent = vurda.stream("p", grace=grace, **options)
    return agent, next(agent)


def test_a_leader_that_leaves_its_group_is_still_stopped(use_agent, leak_checked):
    # It tries to move itself into another group of its session, that of a
    # short-lived child of its own; the stop signals the leader itself as well
    # as its group, and a later stream's stop is not held up.
    use_agent(
        """
        import json, os, signal, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        child = os.fork()
        if child == 0:
            time.sleep(1)
            os._exit(0)
        try:
            os.setpgid(child, child)
            os.setpgid(0, child)
        except OSError:
            pass  # a session leader cannot
        print(json.dumps({"type": "started"}), flush=True)
        time.sleep(120)
        """
    )

    def stop_two():
        for _ in range(2):
            agent, _ = started(0.2)
            closer = threading.Thread(target=agent.close, daemon=True)
            closer.start()
            closer.join(SLACK)
            assert not closer.is_alive()

    leak_checked(stop_two)


def test_each_stop_keeps_its_own_deadline(use_agent, leak_checked):
    # A collected stream with a long grace is being stopped in the background;
    # a second stream's stop with a short grace ends on its own deadline.
    use_agent(STUBBORN)
    slow, slow_first = started(60)
    del slow
    gc.collect()
    try:
        quick, quick_first = started(0.1)
        del quick
        gc.collect()
        assert_group_gone(quick_first["pgid"], SLACK)
        assert live_group_members(slow_first["pgid"])  # still in its grace
    finally:
        os.killpg(slow_first["pgid"], signal.SIGKILL)
        wait_for_no_children()


def test_a_stop_waits_for_no_unrelated_child(use_agent, leak_checked):
    # A child forked while the stop is under way inherits the host's
    # descriptors; the stop's waiter is woken by a byte, not by their end.
    # The agent writes fast enough for reading threads, whose stop is waited
    # for too, and another stop is in its long grace meanwhile.
    use_agent(STUBBORN)
    slow, slow_first = started(60)
    del slow
    gc.collect()
    use_agent(
        """
        import json, os, signal, sys, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        line = json.dumps({"type": "filler", "text": "x" * 1000}) + "\\n"
        sys.stdout.write(line * 512)
        sys.stdout.flush()
        time.sleep(120)
        """
    )
    agent, _ = started(0.5)
    closer = threading.Thread(target=agent.close, daemon=True)
    closer.start()
    time.sleep(0.05)
    child = os.fork()
    if child == 0:
        time.sleep(30)
        os._exit(0)
    try:
        closer.join(SLACK)
        assert not closer.is_alive()
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        os.killpg(slow_first["pgid"], signal.SIGKILL)
        wait_for_no_children()


@pytest.fixture
def sigchld_ignored(restore_signal):
    restore_signal(signal.SIGCHLD, signal.SIG_IGN)


def test_a_host_that_ignores_sigchld_gets_the_result_without_a_returncode(use_agent, sigchld_ignored):
    # The system reaps the agent itself, and its exit status is lost: the
    # result the agent gave is still the stream's, and returncode says nothing.
    use_agent(f"#!/bin/sh\necho '{RESULT}'\n")
    with vurda.stream("p") as agent:
        assert list(agent) == [{"type": "turn.result", "result": 1}]
    assert agent.result == 1
    assert agent.returncode is None


def test_a_host_that_ignores_sigchld_still_stops_its_agents(use_agent, sigchld_ignored):
    use_agent(STUBBORN)
    agent, first = started(0.2)
    agent.close()
    assert agent.pid is None
    assert_group_gone(first["pgid"], SLACK)


def test_a_host_that_reaps_every_child_still_stops_its_agents(use_agent):
    # The host's own reaper takes the agent's status first; nothing hangs, and
    # no signal goes to an id that is no longer the agent's.
    use_agent(STUBBORN)
    agent, first = started(0.2)
    os.killpg(first["pgid"], signal.SIGKILL)
    os.waitpid(first["pid"], 0)
    agent.close()
    assert agent.pid is None


QUICK_THEN_EXIT = f"""
import json
for n in range(3):
    print(json.dumps({{"type": "n", "n": n}}), flush=True)
print({RESULT!r}, flush=True)
"""


def test_the_timeout_bounds_the_agents_run_not_the_callers_pace(use_agent):
    use_agent(QUICK_THEN_EXIT)
    with vurda.stream("p", timeout=0.5) as agent:
        events = []
        for event in agent:
            events.append(event)
            time.sleep(0.4)  # the caller keeps each event past the timeout
    assert len(events) == 4
    assert (agent.result, agent.returncode) == (1, 0)


def test_the_timeout_bounds_an_astreams_run_not_the_callers_pace(use_agent):
    use_agent(QUICK_THEN_EXIT)

    async def read():
        async with vurda.astream("p", timeout=0.5) as agent:
            events = []
            async for event in agent:
                events.append(event)
                await asyncio.sleep(0.4)
            return events, agent.result, agent.returncode

    events, result, returncode = asyncio.run(read())
    assert (len(events), result, returncode) == (4, 1, 0)


def test_close_from_another_thread_ends_the_iteration(use_agent, leak_checked):
    # As Popen.kill() from a supervisor: the stop begins, and the thread that
    # iterates sees its iteration end, without an error; the facts answer meanwhile.
    use_agent(STUBBORN)

    def supervise():
        agent, first = started(0.3)
        seen = {}

        def iterate():
            seen["rest"] = list(agent)

        worker = threading.Thread(target=iterate)
        worker.start()
        time.sleep(0.2)
        seen["pid while iterated"] = agent.pid
        seen["returncode while iterated"] = agent.returncode
        agent.close()
        worker.join(SLACK)
        assert not worker.is_alive()
        return first, seen, agent

    first, seen, agent = leak_checked(supervise)
    assert seen == {"pid while iterated": first["pid"], "returncode while iterated": None, "rest": []}
    assert agent.pid is None
    assert agent.returncode == -signal.SIGKILL
    assert_group_gone(first["pgid"])


def test_result_is_read_safely_while_another_thread_steps(use_agent):
    use_agent(
        f"import json\nfor n in range(200):\n    print(json.dumps({{'type': 'n'}}), flush=True)\nprint({RESULT!r})\n"
    )
    agent = vurda.stream("p")
    errors = []
    worker = threading.Thread(target=lambda: list(agent))
    worker.start()
    while worker.is_alive():
        try:
            assert agent.result == 1
        except RuntimeError as error:
            errors.append(str(error))
    worker.join()
    assert set(errors) <= {"the stream has not ended: its result is known once the iteration is over"}
    assert agent.result == 1


async def two_aclose(agent):
    await asyncio.gather(agent.aclose(), agent.aclose())


async def a_cancelled_reader_beside_aclose(agent):
    async def read():
        async for _ in agent:
            pass

    reader = asyncio.ensure_future(read())
    await asyncio.sleep(0.1)
    reader.cancel()
    await asyncio.sleep(0)
    await asyncio.gather(agent.aclose(), asyncio.wait({reader}))


async def a_watchdog_beside_the_readers_exit(agent):
    async def read():
        async with agent:
            async for _ in agent:
                break

    async def watchdog():
        await asyncio.sleep(0.05)
        await agent.aclose()

    await asyncio.gather(read(), watchdog())


@pytest.mark.parametrize("both", [two_aclose, a_cancelled_reader_beside_aclose, a_watchdog_beside_the_readers_exit])
def test_two_stops_of_one_astream_both_end(both, use_agent, leak_checked):
    use_agent(STUBBORN)

    async def run():
        agent = vurda.astream("p", grace=0.3)
        first = await agent.__anext__()
        await asyncio.wait_for(both(agent), SLACK)
        return first

    first = leak_checked(lambda: asyncio.run(run()))
    assert_group_gone(first["pgid"])


def test_a_timeouts_failure_reaches_the_reader_through_another_tasks_aclose(use_agent, leak_checked):
    use_agent(STUBBORN)

    async def run():
        agent = vurda.astream("p", grace=0.5, timeout=0.3)
        await agent.__anext__()

        async def read():
            async for _ in agent:
                pass

        reader = asyncio.ensure_future(read())
        await asyncio.sleep(0.5)  # the timeout's stop is under way, in its grace
        await agent.aclose()
        with pytest.raises(TimeoutError, match=r"^codex ran longer than the timeout of 0.3 seconds$"):
            await reader

    leak_checked(lambda: asyncio.run(run()))


def test_a_dropped_astreams_agent_is_stopped_at_once(use_agent, monkeypatch):
    # The start thread lets go of the stream once it has started it: dropping
    # the stream stops its agent while that thread still waits for more work.
    use_agent(STUBBORN)
    monkeypatch.setattr(vurda._astream, "_STARTER_IDLE", SLACK * 2)

    async def run():
        agent = vurda.astream("p", grace=0)
        return await agent.__anext__()

    try:
        first = asyncio.run(run())
        gc.collect()
        assert_group_gone(first["pgid"], SLACK)
    finally:
        starters = vurda._astream._starters
        with starters._work_came:
            starters._work_came.notify_all()  # the idle start thread ends now
    wait_for_no_children()
