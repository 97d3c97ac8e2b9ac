"""`vurda.stream`: run's events, result and errors as they arrive; its arguments;
what the agent is started with.

The ways a stream stops are in test_stream_stop.py, asyncio in test_stream_async.py.
"""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from conftest import gated_agent

import vurda

RESULT = '{"type":"turn.result","result":{"b":true,"a":"done"}}'
SILENT = "codex wrote no output for 0.5 seconds (idle_timeout)"


def outcome_of_run(prompt):
    """(events, result, error) of run: error is (class, message) or None."""
    try:
        result, events = vurda.run(prompt)
    except Exception as error:
        return None, None, (type(error), str(error))
    return events, result, None


def outcome_of_stream(prompt):
    """(events yielded, result, error) of a stream read to its end."""
    yielded = []
    with vurda.stream(prompt) as agent:
        try:
            for event in agent:
                yielded.append(event)
        except Exception as error:
            return yielded, None, (type(error), str(error))
        return yielded, agent.result, None


# name -> (agent script, prompt, how many events a failing stream yields first)
OUTPUTS = {
    "worked example": (
        "printf '%s\\n' '{\"type\":\"progress\",\"step\":1}' 'thinking...' '[1,2]' '' '" + RESULT + "'"
        ' \'{"type":"progress","step":2}\'',
        "hi",
        None,
    ),
    "crlf and a last line without newline": (
        'printf \'{"b":1,"a":2,"b":3}\\r\\n1e2\\r\\n-0\\n' + RESULT + "'",
        "hi",
        None,
    ),
    "exit status after a result": ("echo '{\"n\":1}'; echo '" + RESULT + "'; exit 3", "hi", 2),
    "killed after an event": ("echo '{\"n\":1}'; kill -9 $$", "hi", 1),
    "invalid UTF-8 in the third line": ('printf \'{"n":1}\\n[2]\\nok\\377\\n' + RESULT + "\\n'", "hi", 2),
    "incomplete sequence at the end": ("printf '" + RESULT + "\\n\\340'", "hi", 1),
    "no result": ('echo \'{"type":"progress"}\'; echo \'{"type":"turn.result"}\'', "hi", 2),
    "nothing at all": (":", "hi", 0),
    "nul byte in the prompt": (":", "a\0b", 0),
}


@pytest.mark.parametrize("name", OUTPUTS)
def test_same_events_result_and_error_as_run(name, use_agent, leak_checked):
    script, prompt, yielded_before_failure = OUTPUTS[name]
    use_agent("#!/bin/sh\n" + script + "\n")
    events, result, error = outcome_of_run(prompt)
    yielded, streamed_result, streamed_error = leak_checked(outcome_of_stream, prompt)
    if error is not None and not error[1].startswith("failed to execute codex: "):
        # The agent's own failures, run's message in a class of their own.
        error = (vurda.AgentError, error[1])
    assert streamed_error == error
    assert (error is None) == (yielded_before_failure is None)
    if error is None:
        assert yielded == events
        assert streamed_result == result
    else:
        assert len(yielded) == yielded_before_failure


def test_missing_agent_fails_as_run_does(monkeypatch, tmp_path, leak_checked):
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "missing"))
    assert leak_checked(outcome_of_stream, "hi") == ([], None, outcome_of_run("hi")[2])


def test_result_is_a_separate_object_from_its_event(use_agent):
    use_agent("#!/bin/sh\necho '" + RESULT + "'\n")
    with vurda.stream("hi") as agent:
        (event,) = list(agent)
    assert agent.result == event["result"] == {"a": "done", "b": True}
    assert agent.result is not event["result"]
    assert list(agent.result) == ["a", "b"]


def test_events_arrive_before_the_agent_ends(use_agent, tmp_path):
    gate = tmp_path / "gate"
    use_agent(gated_agent(gate, RESULT))
    with vurda.stream("hi", timeout=30) as agent:
        assert next(agent) == {"type": "first"}
        gate.touch()
        assert list(agent) == [{"result": {"a": "done", "b": True}, "type": "turn.result"}]
    assert agent.result == {"a": "done", "b": True}


# Writes a first event, then more while the caller is away, then the result.
WRITES_WHILE_THE_CALLER_IS_AWAY = """
import json, os, time
os.write(1, b'{"type":"first"}\\n')
for n in range(4):
    time.sleep(0.1)
    os.write(1, (json.dumps({"type": "more", "text": "x" * 1000}) + "\\n").encode() * COUNT)
os.write(1, b'{"type":"turn.result","result":"done"}\\n')
"""


def read_with_a_pause(pause):
    with vurda.stream("hi", idle_timeout=0.5) as agent:
        events = [next(agent)]
        time.sleep(pause)
        events += list(agent)
    return events, agent.result


def aread_with_a_pause(pause):
    import asyncio

    async def main():
        async with vurda.astream("hi", idle_timeout=0.5) as agent:
            events = [await agent.__anext__()]
            await asyncio.sleep(pause)
            events += [event async for event in agent]
        return events, agent.result

    return asyncio.run(main())


@pytest.mark.parametrize("count", [1, 2000], ids=["read here", "read on threads"])
@pytest.mark.parametrize("read", [read_with_a_pause, aread_with_a_pause], ids=["stream", "astream"])
def test_idle_timeout_counts_no_time_the_caller_keeps_written_output_waiting(read, count, use_agent):
    use_agent(WRITES_WHILE_THE_CALLER_IS_AWAY.replace("COUNT", str(count)))
    events, result = read(1.2)
    assert [event["type"] for event in events] == ["first"] + ["more"] * (4 * count) + ["turn.result"]
    assert result == "done"


# Writes COUNT events and the result (its line ended by LAST) at once, then
# exits, or closes its output and stays (silent from then on).
WRITES_ALL_THEN = """
import os, time
os.write(1, b'{"type":"more","text":"TEXT"}\\n' * COUNT + b'{"type":"turn.result","result":"done"}LAST')
if STAYS:
    os.close(1)
    time.sleep(30)
"""


def read_keeping_the_result(keep):
    events = []
    with vurda.stream("hi", idle_timeout=0.5) as agent:
        try:
            for event in agent:
                events.append(event["type"])
                if event["type"] == "turn.result":
                    time.sleep(keep)
        except TimeoutError as error:
            return events, str(error)
        return events, agent.result


def aread_keeping_the_result(keep):
    import asyncio

    async def main():
        events = []
        async with vurda.astream("hi", idle_timeout=0.5) as agent:
            try:
                async for event in agent:
                    events.append(event["type"])
                    if event["type"] == "turn.result":
                        await asyncio.sleep(keep)
            except TimeoutError as error:
                return events, str(error)
            return events, agent.result

    return asyncio.run(main())


# The output's end is output too: a caller that keeps the last event longer than
# idle_timeout after the agent wrote everything and exited gets the result; an
# agent that closes its output and stays is silent, and times out all the same.
@pytest.mark.parametrize(
    ("last", "stays", "outcome"),
    [("\\n", False, "done"), ("", False, "done"), ("\\n", True, SILENT)],
    ids=["agent exits", "agent exits, its last line without newline", "agent stays, its output closed"],
)
@pytest.mark.parametrize("count", [1, 2000], ids=["read here", "read on threads"])
@pytest.mark.parametrize("read", [read_keeping_the_result, aread_keeping_the_result], ids=["stream", "astream"])
def test_idle_timeout_after_the_last_event(read, count, last, stays, outcome, use_agent):
    text = "x" * (1000 if count > 1 else 1)
    agent = WRITES_ALL_THEN.replace("COUNT", str(count)).replace("TEXT", text)
    use_agent(agent.replace("LAST", last).replace("STAYS", str(stays)))
    events, result = read(1.0)
    assert events == ["more"] * count + ["turn.result"]
    assert result == outcome


def test_result_before_the_end_and_after_a_failure(use_agent):
    use_agent("#!/bin/sh\necho '" + RESULT + "'\nexit 3\n")
    agent = vurda.stream("hi")
    with pytest.raises(
        RuntimeError, match=r"^the stream has not ended: its result is known once the iteration is over$"
    ):
        _ = agent.result
    with pytest.raises(RuntimeError, match=r"^codex exited with exit status: 3$"):
        list(agent)
    with pytest.raises(RuntimeError, match=r"^the stream ended without a result$"):
        _ = agent.result
    assert list(agent) == []  # the failure is raised once; the stream is over


# (arguments, keywords, class, message); the binding errors of astream are the
# interpreter's own, naming astream() (BINDING_ERRORS).
BINDING_ERRORS = [
    (
        (),
        {},
        "stream() missing 1 required positional argument: 'prompt'",
        "astream() missing 1 required positional argument: 'prompt'",
    ),
    (
        ("a", True),
        {},
        "stream() takes 1 positional arguments but 2 were given",
        "astream() takes 1 positional argument but 2 were given",
    ),
    (
        ("a",),
        {"json_events": True},
        "stream() got an unexpected keyword argument 'json_events'",
        "astream() got an unexpected keyword argument 'json_events'",
    ),
]
STDERR_CHOICE = "stderr must be 'inherit', 'capture', 'discard', a file object or a descriptor"
ERRORS = [
    ((42,), {}, TypeError, "argument 'prompt': 'int' object cannot be converted to 'PyString'"),
    (("a",), {"json_result": 1}, TypeError, "argument 'json_result': 'int' object cannot be converted to 'PyBool'"),
    (("a",), {"timeout": "1"}, TypeError, "argument 'timeout': 'str' object cannot be converted to 'PyFloat'"),
    (("a",), {"timeout": True}, TypeError, "argument 'timeout': 'bool' object cannot be converted to 'PyFloat'"),
    (("a",), {"timeout": 0}, ValueError, "timeout must be positive"),
    (("a",), {"timeout": float("nan")}, ValueError, "timeout must be positive"),
    (("a",), {"idle_timeout": -1.5}, ValueError, "idle_timeout must be positive"),
    (("a",), {"grace": None}, TypeError, "argument 'grace': 'NoneType' object cannot be converted to 'PyFloat'"),
    (("a",), {"grace": -0.1}, ValueError, "grace must be finite and not negative"),
    (("a",), {"grace": float("inf")}, ValueError, "grace must be finite and not negative"),
    (("a",), {"cwd": 3}, TypeError, "argument 'cwd': expected str, bytes or os.PathLike object, not int"),
    (("a",), {"cwd": "a\0b"}, ValueError, "embedded null byte"),
    (("a",), {"env": [("A", "B")]}, TypeError, "argument 'env': 'list' object cannot be converted to 'PyMapping'"),
    (("a",), {"env": {"A=B": "x"}}, ValueError, "illegal environment variable name"),
    (("a",), {"env": {"": "x"}}, ValueError, "illegal environment variable name"),
    (("a",), {"env": {"A": 1}}, TypeError, "argument 'env': expected str, bytes or os.PathLike object, not int"),
    (("a",), {"env": {"A": "x\0"}}, ValueError, "embedded null byte"),
    (("a",), {"args": "--flag"}, TypeError, "argument 'args': 'str' object cannot be converted to 'PySequence'"),
    (("a",), {"args": b"--flag"}, TypeError, "argument 'args': 'bytes' object cannot be converted to 'PySequence'"),
    (("a",), {"args": None}, TypeError, "argument 'args': 'NoneType' object cannot be converted to 'PySequence'"),
    (("a",), {"args": ["-x", 1]}, TypeError, "argument 'args': 'int' object cannot be converted to 'PyString'"),
    (("a",), {"args": [b"-x"]}, TypeError, "argument 'args': 'bytes' object cannot be converted to 'PyString'"),
    (("a",), {"pass_fds": 3}, TypeError, "argument 'pass_fds': 'int' object cannot be converted to 'PySequence'"),
    (("a",), {"pass_fds": [True]}, TypeError, "argument 'pass_fds': 'bool' object cannot be converted to 'PyLong'"),
    (("a",), {"pass_fds": ["3"]}, TypeError, "argument 'pass_fds': 'str' object cannot be converted to 'PyLong'"),
    (("a",), {"stderr": "loud"}, ValueError, STDERR_CHOICE),
    # subprocess.STDOUT: the agent's standard output is its events.
    (("a",), {"stderr": -2}, ValueError, STDERR_CHOICE),
    (("a",), {"stderr": -4}, ValueError, STDERR_CHOICE),
    (("a",), {"stderr": True}, TypeError, STDERR_CHOICE),
    (("a",), {"stderr": 2.0}, TypeError, STDERR_CHOICE),
] + [(args, kwargs, TypeError, message) for args, kwargs, message, _ in BINDING_ERRORS]


@pytest.mark.parametrize(("args", "kwargs", "error", "message"), ERRORS, ids=[case[3] for case in ERRORS])
@pytest.mark.parametrize("start", [vurda.stream, vurda.astream])
def test_argument_errors_start_nothing(start, args, kwargs, error, message, use_agent, recording):
    use_agent(recording.body())
    if start is vurda.astream:
        message = {stream: astream for _, _, stream, astream in BINDING_ERRORS}.get(message, message)
    with pytest.raises(error) as caught:
        start(*args, **kwargs)
    assert str(caught.value) == message
    assert type(caught.value) is error
    assert recording.starts() == []


def test_prompt_that_cannot_be_encoded_raises_the_interpreters_error(use_agent, recording):
    use_agent(recording.body())
    with pytest.raises(UnicodeEncodeError):
        vurda.stream("a\udc80")
    assert recording.starts() == []


def test_arguments_cwd_and_env_reach_the_agent(use_agent, recording, tmp_path):
    use_agent(recording.body(f"print({RESULT!r})"))
    work = tmp_path / "work"
    work.mkdir()
    with vurda.stream("the prompt", json_result=False, cwd=work, env={"ONLY": "this", b"RAW": b"\xff"}) as agent:
        list(agent)
    (start,) = recording.starts()
    assert start["args"] == ["--json-events", "the prompt"]
    assert start["cwd"] == str(work)
    assert start["stdin"] == ""
    # The interpreter running the agent may add LC_CTYPE of its own (PEP 538).
    environment = {name: value for name, value in start["env"].items() if name != "LC_CTYPE"}
    assert environment == {"ONLY": "this", "RAW": os.fsdecode(b"\xff")}


# (args, pass_fds, the start failure's reason)
START_FAILURES = [
    (["-x", "a\0b"], (), "nul byte found in provided data"),
    ((), (-1,), "Bad file descriptor (os error 9)"),
    ((), (1 << 40,), "Bad file descriptor (os error 9)"),
    ((), ("closed",), "Bad file descriptor (os error 9)"),
]


@pytest.mark.parametrize(("args", "pass_fds", "reason"), START_FAILURES)
def test_options_and_descriptors_the_agent_cannot_get_fail_its_start(
    args, pass_fds, reason, use_agent, recording, leak_checked
):
    use_agent(recording.body())
    if "closed" in pass_fds:
        read_end, write_end = os.pipe()
        os.close(read_end)
        os.close(write_end)
        pass_fds = (write_end,)
    with pytest.raises(RuntimeError) as failed:
        leak_checked(lambda: list(vurda.stream("hi", args=args, pass_fds=pass_fds)))
    assert type(failed.value) is RuntimeError
    assert str(failed.value) == "failed to execute codex: " + reason
    assert recording.starts() == []


@pytest.mark.parametrize(
    ("json_result", "args", "expected"),
    [
        (None, ["--model", "small", ""], ["--json-events", "--json-result", "--model", "small", "", "the prompt"]),
        (False, ("-q",), ["--json-events", "-q", "the prompt"]),
        (None, [], ["--json-events", "--json-result", "the prompt"]),
    ],
)
@pytest.mark.parametrize("start", [vurda.stream, vurda.astream])
def test_the_agents_own_options_come_after_vurdas_flags_and_before_the_prompt(
    start, json_result, args, expected, use_agent, recording
):
    use_agent(recording.body(f"print({RESULT!r})"))
    agent = start("the prompt", json_result=json_result, args=args)
    if start is vurda.astream:
        import asyncio

        async def read():
            async with agent:
                return [event async for event in agent]

        asyncio.run(read())
    else:
        with agent:
            list(agent)
    (started,) = recording.starts()
    assert started["args"] == expected


def test_without_env_the_agent_inherits_the_hosts(use_agent, recording, monkeypatch):
    path = use_agent(recording.body(f"print({RESULT!r})"))
    monkeypatch.setenv("VURDA_TEST_MARK", "inherited")
    with vurda.stream("p") as agent:
        list(agent)
    (start,) = recording.starts()
    assert start["args"] == ["--json-events", "--json-result", "p"]
    assert start["env"]["VURDA_TEST_MARK"] == "inherited"
    assert start["env"]["VURDA_BIN"] == str(path)
    assert start["cwd"] == os.getcwd()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
def test_agent_leads_its_own_group_with_default_pipe_and_file_size_signals(use_agent):
    # The host interpreter ignores SIGPIPE and SIGXFSZ; the agent must not inherit that.
    use_agent(
        "#!/bin/sh\n"
        'printf \'{"type":"turn.result","result":{"status":"%s","stat":"%s","pid":%s}}\\n\' '
        '"$(sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status)" "$(cat /proc/$$/stat)" $$\n'
    )
    with vurda.stream("p") as agent:
        list(agent)
    report = agent.result
    ignored = int(report["status"], 16)
    assert not ignored & (1 << (signal.SIGPIPE - 1))
    assert not ignored & (1 << (signal.SIGXFSZ - 1))
    pgid = int(report["stat"].rsplit(")", 1)[1].split()[2])
    assert pgid == report["pid"] != os.getpgrp()


def test_another_thread_keeps_running_while_the_stream_waits(use_agent):
    use_agent(
        f"""
        import time
        print('{{"type":"first"}}', flush=True)
        time.sleep(0.6)
        print({RESULT!r}, flush=True)
        """
    )
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    with vurda.stream("p") as agent:
        assert next(agent) == {"type": "first"}
        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            list(agent)
        finally:
            done.set()
            ticker.join()
    # About 60 ticks of 10 ms while the stream waits 0.6 s; a held lock would allow none.
    assert len(ticks) >= 30
    assert max(later - earlier for earlier, later in zip(ticks, ticks[1:])) < 0.2


def test_a_second_thread_is_refused_while_one_iterates(use_agent, leak_checked):
    use_agent(
        f"""
        import time
        print('{{"type":"first"}}', flush=True)
        time.sleep(0.5)
        print({RESULT!r}, flush=True)
        """
    )

    def misuse():
        refused = []
        with vurda.stream("p") as agent:
            assert next(agent) == {"type": "first"}

            def meddle():
                time.sleep(0.15)
                for call in (lambda: next(agent), lambda: agent._next_ready(None, None)):
                    try:
                        call()
                    except RuntimeError as error:
                        refused.append(str(error))

            other = threading.Thread(target=meddle)
            other.start()
            rest = list(agent)
            other.join()
        return rest, agent.result, refused

    rest, result, refused = leak_checked(misuse)
    assert rest == [{"result": {"a": "done", "b": True}, "type": "turn.result"}]
    assert result == {"a": "done", "b": True}
    assert refused == ["the stream is in use by another thread (or by a signal handler of this one)"] * 2


def test_the_type_is_made_by_stream_only():
    with pytest.raises(TypeError, match=r"^cannot create 'vurda._stream.Stream' instances"):
        vurda.Stream()
    assert vurda.Stream.__module__ == "vurda._stream"
    assert sys.modules["vurda._stream"].__all__ == ["AgentError", "stream", "Stream"]


def test_the_stream_example_runs():
    example = Path(__file__).resolve().parent.parent / "examples" / "stream_demo.py"
    environment = {key: value for key, value in os.environ.items() if not key.startswith("VURDA_")}
    done = subprocess.run(
        [sys.executable, str(example)], env=environment, capture_output=True, text=True, timeout=60, check=True
    )
    types = ["turn.started", "item.completed", "item.completed", "turn.result"]
    assert done.stdout.splitlines() == [
        *(f"stream: {name}" for name in types),
        "stream: result Hello from the example agent.",
        *(f"astream: {name}" for name in types),
        "astream: result Hello from the example agent.",
    ]
