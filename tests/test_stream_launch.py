"""A stream's start is fixed at the call: the program, a private copy of the
environment, copies of the descriptors; the agent then gets a session of its
own, an empty signal mask and every signal at its default action, and only
the descriptors it was given, whatever the host's threads do meanwhile.
"""

import asyncio
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

import vurda

RESULT = '{"type":"turn.result","result":1}'

# An agent that reports what it was started with, as one event, then the result.
REPORTER = f"""
import json, os, signal, sys
def is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True
stdin = os.fstat(0)
null = os.stat("/dev/null")
report = {{
    "type": "report",
    "pid": os.getpid(),
    "sid": os.getsid(0),
    "pgid": os.getpgrp(),
    "blocked": sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])),
    "sighup": int(signal.getsignal(signal.SIGHUP)),
    "stdin_is_null": (stdin.st_ino, stdin.st_dev) == (null.st_ino, null.st_dev),
    "probed": {{fd: is_open(int(fd)) for fd in sys.argv[-1].split()}},
    "program": sys.argv[0],
}}
print(json.dumps(report), flush=True)
print({RESULT!r}, flush=True)
"""


def report_of(prompt="", **options):
    with vurda.stream(prompt, **options) as agent:
        events = list(agent)
    assert events[-1] == {"type": "turn.result", "result": 1}
    return events[0]


def test_the_agent_leads_a_session_of_its_own(use_agent):
    # No terminal of the host's can stop it (SIGTTIN on a read of /dev/tty);
    # its group is still one the stop reaches.
    use_agent(REPORTER)
    report = report_of()
    assert report["sid"] == report["pid"] == report["pgid"]


def test_the_agent_gets_an_empty_signal_mask_and_default_actions(use_agent, restore_signal):
    # A host that blocks SIGTERM in its threads (the sigwait way) and ignores
    # SIGHUP still starts agents that a stop, or a hang-up, reaches at once.
    use_agent(REPORTER)
    restore_signal(signal.SIGHUP, signal.SIG_IGN)
    reports = []

    def start_blocked():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR1})
        reports.append(report_of())

    worker = threading.Thread(target=start_blocked)
    worker.start()
    worker.join()
    assert reports[0]["blocked"] == []
    assert reports[0]["sighup"] == signal.SIG_DFL


def test_environment_changes_by_another_thread_never_fail_a_start(use_agent):
    # A thread that sets os.environ frees the old environment while a start
    # may be reading it: the start reads its own copy, taken at the call.
    use_agent(f"#!/bin/sh\necho '{RESULT}'\n")
    stop = threading.Event()

    def churn():
        # New names grow the environment's array, which the C library moves.
        names = [f"VURDA_TEST_CHURN_{n}" for n in range(64)]
        while not stop.is_set():
            for name in names:
                os.environ[name] = name
            for name in names:
                del os.environ[name]

    churner = threading.Thread(target=churn)
    churner.start()
    failures = []
    try:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            try:
                with vurda.stream("p") as agent:
                    list(agent)
            except vurda.AgentError as error:
                failures.append(str(error))
    finally:
        stop.set()
        churner.join()
    assert failures == []


def test_astream_starts_what_the_call_named(make_agent, monkeypatch, tmp_path):
    # The start runs later, on a thread of vurda's: a program, an environment
    # and a descriptor changed right after the call do not reach it.
    first = make_agent(f'#!/bin/sh\necho \'{{"type":"which","name":"first"}}\'\necho \'{RESULT}\'\n', "first")
    second = make_agent(f'#!/bin/sh\necho \'{{"type":"which","name":"second"}}\'\necho \'{RESULT}\'\n', "second")
    monkeypatch.setenv("VURDA_BIN", str(first))

    async def run():
        agents = [vurda.astream("p") for _ in range(20)]
        os.environ["VURDA_BIN"] = str(second)
        names = []
        for agent in agents:
            events = [event async for event in agent]
            names.append(events[0]["name"])
        return names

    assert asyncio.run(run()) == ["first"] * 20


def test_a_passed_descriptor_closed_after_the_call_is_the_one_the_agent_gets(use_agent, tmp_path):
    use_agent(f"import os, sys\nos.write(int(sys.argv[-1]), b'written')\nprint({RESULT!r})\n")
    meant = tmp_path / "meant"
    other = tmp_path / "other"
    fd = os.open(meant, os.O_WRONLY | os.O_CREAT)

    async def run():
        agent = vurda.astream(str(fd), pass_fds=[fd])
        os.close(fd)
        taken = os.open(other, os.O_WRONLY | os.O_CREAT)  # most likely the same number
        try:
            return [event async for event in agent]
        finally:
            os.close(taken)

    assert asyncio.run(run()) == [{"type": "turn.result", "result": 1}]
    assert meant.read_bytes() == b"written"
    assert other.read_bytes() == b""


def test_a_descriptor_made_inheritable_meanwhile_stays_out_of_the_agent(use_agent):
    # Below the highest passed number, another thread flips a descriptor's
    # flag while streams start: the agent has only what it was given.
    use_agent(REPORTER)
    low = os.open("/dev/null", os.O_RDONLY)
    opened = os.open("/dev/null", os.O_RDONLY)
    high = os.dup2(opened, low + 20)
    os.close(opened)
    os.set_inheritable(high, False)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            os.set_inheritable(low, True)
            os.set_inheritable(low, False)

    flipper = threading.Thread(target=flip)
    flipper.start()
    leaked = []
    try:
        for _ in range(60):
            probed = report_of(f"{low} {high}", pass_fds=[high])["probed"]
            assert probed[str(high)]
            if probed[str(low)]:
                leaked.append(low)
    finally:
        stop.set()
        flipper.join()
        os.close(low)
        os.close(high)
    assert leaked == []


def test_a_passed_descriptor_at_the_top_of_the_limit_reaches_the_agent(use_agent):
    use_agent(REPORTER)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    top = min(soft, 256) - 1
    opened = os.open("/dev/null", os.O_RDONLY)
    fd = os.dup2(opened, top)
    os.close(opened)
    resource.setrlimit(resource.RLIMIT_NOFILE, (top + 1, hard))
    try:
        probed = report_of(str(fd), pass_fds=[fd])["probed"]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        os.close(fd)
    assert probed == {str(fd): True}


HOST_WITHOUT_STANDARD_STREAMS = """
import json, os, sys, vurda
report = sys.argv[1]
os.close(0); os.close(1); os.close(2)
with vurda.stream("", stderr="capture") as agent:
    events = list(agent)
with open(report, "w") as out:
    json.dump(events[0], out)
"""


@pytest.mark.parametrize("stderr", ["capture", "discard"])
def test_a_host_without_its_standard_streams_still_gives_the_agent_its_own(stderr, use_agent, tmp_path):
    # The pipes and the null device a start opens land on 0, 1 and 2 then:
    # the agent's standard input is the null device all the same.
    use_agent(REPORTER)
    report = tmp_path / "report.json"
    script = HOST_WITHOUT_STANDARD_STREAMS.replace('stderr="capture"', f"stderr={stderr!r}")
    subprocess.run([sys.executable, "-c", script, str(report)], check=True, timeout=60)
    assert json.loads(report.read_text())["stdin_is_null"]


def test_executable_names_the_program_for_one_call(make_agent, monkeypatch, agent_dir):
    # A path or a name along PATH, found at the call; VURDA_BIN stays the default.
    default = make_agent(f'#!/bin/sh\necho \'{{"type":"which","name":"default"}}\'\necho \'{RESULT}\'\n')
    make_agent(f'#!/bin/sh\necho \'{{"type":"which","name":"other"}}\'\necho \'{RESULT}\'\n', "other-agent")
    monkeypatch.setenv("VURDA_BIN", str(default))
    monkeypatch.setenv("PATH", f"{agent_dir}{os.pathsep}{os.environ['PATH']}")

    def first(**options):
        with vurda.stream("p", **options) as agent:
            return next(agent)["name"]

    assert first() == "default"
    assert first(executable="other-agent") == "other"
    assert first(executable=agent_dir / "other-agent") == "other"


@pytest.mark.parametrize("executable", ["missing-agent", "/nonexistent/agent"])
def test_an_executable_that_cannot_start_says_codex(executable):
    agent = vurda.stream("p", executable=executable)
    with pytest.raises(RuntimeError, match=r"^failed to execute codex: No such file or directory \(os error 2\)$"):
        list(agent)


def test_an_unopened_passed_descriptor_fails_the_start(use_agent):
    use_agent(REPORTER)
    fd = os.open("/dev/null", os.O_RDONLY)
    os.close(fd)
    agent = vurda.stream("p", pass_fds=[fd])
    with pytest.raises(RuntimeError, match=r"^failed to execute codex: Bad file descriptor \(os error 9\)$"):
        list(agent)


def test_the_host_keeps_what_it_passed(use_agent):
    # The copies are the start's own: the caller's descriptors and their
    # flags are as they were.
    use_agent(REPORTER)
    fd = os.open("/dev/null", os.O_RDONLY)
    try:
        report_of(str(fd), pass_fds=[fd])
        assert not os.get_inheritable(fd)
        os.fstat(fd)
    finally:
        os.close(fd)
