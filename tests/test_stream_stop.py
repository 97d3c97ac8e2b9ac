"""Every way a stream stops before the agent is done: the agent's group gets
SIGTERM, then SIGKILL after `grace`, and the agent is reaped.

The agent here ignores SIGTERM and leaves a grandchild that ignores it too and
keeps the output open, so only the SIGKILL to the whole group, after the
grace, ends them. Each path must leave no descriptor, no child (running or
zombie) and no live process of the group behind.
"""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import assert_group_gone, gated_agent, live_group_members, wait_for_no_children

import vurda

GRACE = 0.3
SLACK = 3.0  # what a loaded machine may add to the stop

STUBBORN = """
import json, os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
grandchild = os.fork()
if grandchild == 0:
    time.sleep(60)  # holds the output open, and ignores SIGTERM as well
    os._exit(0)
print(json.dumps({"type": "started", "pgid": os.getpgrp(), "grandchild": grandchild}), flush=True)
time.sleep(60)
"""


def start(**limits):
    return vurda.stream("p", grace=GRACE, **limits)


def by_close():
    agent = start()
    first = next(agent)
    agent.close()
    return first, None


def by_leaving_with_early():
    with start() as agent:
        first = next(agent)
    return first, None


def by_break_then_close():
    agent = start()
    for event in agent:
        first = event
        break
    agent.close()
    return first, None


def by_collection():
    agent = start()
    first = next(agent)
    del agent
    gc.collect()
    # Collecting never waits: the stop goes on in the background, where the
    # group outlives the collection by the grace.
    assert live_group_members(first["pgid"])
    wait_for_no_children()
    return first, None


def iterate_until_raised(agent):
    """The first event, and what the rest of the iteration raised."""
    first = next(agent)
    try:
        for _ in agent:
            pass
    except BaseException as error:  # the paths raise KeyboardInterrupt and TimeoutError
        return first, (type(error), str(error))
    return first, None


def by_alarm_handler_raising():
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with start() as agent:
            return iterate_until_raised(agent)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def by_sigint_from_another_thread():
    # The signal may land on the sending thread: the waiting stream still
    # runs the handler within its tick.
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        sender.start()
        with start() as agent:
            return iterate_until_raised(agent)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, old)


def by_timeout():
    with start(timeout=0.5) as agent:
        return iterate_until_raised(agent)


def by_idle_timeout():
    with start(idle_timeout=0.4) as agent:
        return iterate_until_raised(agent)


# path -> (how, what it raises, least time it takes)
PATHS = {
    "close": (by_close, None, GRACE),
    "leaving with early": (by_leaving_with_early, None, GRACE),
    "break then close": (by_break_then_close, None, GRACE),
    "collected unclosed": (by_collection, None, GRACE),
    "KeyboardInterrupt from a signal handler": (by_alarm_handler_raising, (KeyboardInterrupt, ""), 0.3 + GRACE),
    "SIGINT sent from another thread": (by_sigint_from_another_thread, (KeyboardInterrupt, ""), 0.3 + GRACE),
    "timeout": (by_timeout, (TimeoutError, "codex ran longer than the timeout of 0.5 seconds"), 0.5 + GRACE),
    "idle_timeout": (
        by_idle_timeout,
        (TimeoutError, "codex wrote no output for 0.4 seconds (idle_timeout)"),
        0.4 + GRACE,
    ),
}


@pytest.mark.parametrize("path", PATHS)
def test_each_stop_ends_the_whole_group_after_the_grace(path, use_agent, leak_checked):
    how, raised, least = PATHS[path]
    use_agent(STUBBORN)
    started = time.monotonic()
    first, error = leak_checked(how)
    took = time.monotonic() - started
    assert first["type"] == "started"
    assert error == raised
    assert least <= took < least + SLACK
    assert_group_gone(first["pgid"])


def test_sigterm_comes_first_and_the_agent_may_use_the_grace(use_agent, tmp_path, leak_checked):
    mark = tmp_path / "terminated"
    use_agent(
        f"""
        import json, os, signal, sys, time
        def leave(signum, frame):
            time.sleep(0.2)
            open({str(mark)!r}, "w").close()
            os._exit(0)
        signal.signal(signal.SIGTERM, leave)
        print(json.dumps({{"type": "started", "pgid": os.getpgrp()}}), flush=True)
        time.sleep(60)
        """
    )

    def stop():
        agent = vurda.stream("p", grace=10)
        first = next(agent)
        started = time.monotonic()
        agent.close()
        return first, time.monotonic() - started

    first, took = leak_checked(stop)
    assert mark.exists()
    assert 0.2 <= took < 0.2 + SLACK  # well inside the grace of 10 s
    assert_group_gone(first["pgid"])


def test_a_zero_grace_kills_at_once(use_agent, leak_checked):
    use_agent(STUBBORN)

    def stop():
        agent = vurda.stream("p", grace=0)
        first = next(agent)
        started = time.monotonic()
        agent.close()
        return first, time.monotonic() - started

    first, took = leak_checked(stop)
    assert took < 1.0
    assert_group_gone(first["pgid"])


LEFTOVER = """
import json, os, signal, sys, time
if os.fork() == 0:
    if "stubborn" in sys.argv:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    time.sleep(60)  # holds the output open
    os._exit(0)
print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
print(json.dumps({"type": "turn.result", "result": 1}), flush=True)
"""


@pytest.mark.parametrize("leftover", ["yielding", "stubborn"])
def test_what_the_agent_leaves_in_its_group_is_stopped_once_it_has_ended(leftover, use_agent, leak_checked):
    # The agent ends well, but a process it started holds its output open:
    # that process is stopped (SIGTERM, the grace, SIGKILL) and the stream ends
    # with the agent's own result and exit status.
    use_agent(LEFTOVER)

    def read():
        with vurda.stream("p", grace=GRACE, args=[leftover]) as agent:
            return list(agent), agent.result, agent.returncode

    events, result, returncode = leak_checked(read)
    assert (result, returncode) == (1, 0)
    assert_group_gone(events[0]["pgid"])


def test_leave_group_leaves_them_running_until_a_deadline(use_agent, leak_checked):
    # As before the group was stopped at the agent's end: the output held
    # open keeps the stream until its timeout, which then stops the group.
    use_agent(LEFTOVER)

    def read():
        with vurda.stream("p", grace=GRACE, args=["yielding"], leave_group=True, timeout=0.5) as agent:
            return iterate_until_raised(agent)

    first, error = leak_checked(read)
    assert error == (TimeoutError, "codex ran longer than the timeout of 0.5 seconds")
    assert_group_gone(first["pgid"])


def test_close_twice_and_after_the_end_is_harmless(use_agent):
    use_agent('#!/bin/sh\necho \'{"type":"turn.result","result":1}\'\n')
    agent = vurda.stream("p")
    assert list(agent) == [{"result": 1, "type": "turn.result"}]
    agent.close()
    agent.close()
    assert agent.result == 1
    assert list(agent) == []


HOST = """
import json, sys, threading, vurda
agent = vurda.stream("p", grace=0.2)
first = next(agent)
if sys.argv[1] == "thread iterating":
    threading.Thread(target=lambda: list(agent), daemon=True).start()
print(json.dumps(first), flush=True)
"""


@pytest.mark.parametrize("how", ["unclosed", "thread iterating"])
def test_interpreter_exit_stops_an_unclosed_stream(how, use_agent):
    use_agent(STUBBORN)
    started = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(HOST), how],
        capture_output=True,
        text=True,
        timeout=30,
        check=True,
    )
    assert time.monotonic() - started < 10
    first = json.loads(done.stdout)
    assert_group_gone(first["pgid"])


def test_a_stream_started_by_a_later_exit_handler_still_runs(use_agent):
    # Exit handlers run last registered first: this one runs after vurda's own.
    use_agent('#!/bin/sh\necho \'{"type":"turn.result","result":"late"}\'\n')
    host = textwrap.dedent(
        """
        import atexit

        def late():
            with vurda.stream("p") as agent:
                print([event["result"] for event in agent], flush=True)

        atexit.register(late)
        import vurda
        """
    )
    done = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=30, check=True)
    assert done.stdout == "['late']\n"


def test_a_forked_child_that_exits_leaves_the_parents_agent_alone(use_agent, tmp_path):
    gate = tmp_path / "gate"
    use_agent(gated_agent(gate, '{"type":"turn.result","result":"still here"}'))
    host = textwrap.dedent(
        f"""
        import os, pathlib, sys, vurda
        agent = vurda.stream("p", timeout=20)
        next(agent)
        child = os.fork()
        if child == 0:
            sys.exit(0)  # the exit handlers run in the child, and its stream object goes
        os.waitpid(child, 0)
        pathlib.Path({str(gate)!r}).touch()
        print([event["type"] for event in agent], agent.result, flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=30, check=True)
    assert done.stdout == "['turn.result'] still here\n"
