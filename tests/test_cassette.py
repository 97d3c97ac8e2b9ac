"""Cassettes: a recording replays as the agent did, through run, stream and astream.

Each fake agent is run live through every driver, recorded (by the stream's
record= and by vurda-record under run), and each recording is replayed through
every driver by vurda-replay: the events, the result, the error, the standard
error and the returncode must be those of the live run.
"""

import asyncio
import contextlib
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vurda
from vurda.cassette import REPLAY_MISS_STATUS, Cassette, interactions, program, record_env, replay_env

pytest_plugins = ["pytester"]

EXAMPLE_AGENT = Path(__file__).resolve().parents[1] / "examples" / "agent" / "codex"

RESULT = 'print(\'{"type":"turn.result","result":{"ok":true}}\')'

AGENTS = {
    "example": None,
    "not_json": f"""
        print('{{"type":"turn.started"}}')
        print('thinking...')
        print('[1, 2')
        print()
        {RESULT}
        """,
    "invalid_utf8": r"""
        import sys
        sys.stdout.buffer.write(b'{"type":"turn.started"}\n\xff\xfe not text\n{"type":"turn.result","result":1}\n')
        """,
    "cut_character": r"""
        import sys, time
        sys.stdout.buffer.write(b'{"type":"note","text":"caf\xc3')
        sys.stdout.flush()
        time.sleep(0.05)
        sys.stdout.buffer.write(b'\xa9"}\n{"type":"turn.result","result":"caf\xc3\xa9"}\n')
        """,
    "no_final_newline": r"""
        import sys
        sys.stdout.write('{"type":"turn.started"}\n{"type":"turn.result","result":"last"}')
        """,
    "stderr": f"""
        import sys
        print('warming up', file=sys.stderr, flush=True)
        print('{{"type":"turn.started"}}', flush=True)
        sys.stderr.buffer.write(b'not text: \\xff\\n')
        sys.stderr.flush()
        {RESULT}
        """,
    "exit_3": f"""
        import sys
        {RESULT}
        print('out of credit', file=sys.stderr)
        sys.exit(3)
        """,
    "sigkill": """
        import os, signal, sys
        print('{"type":"turn.started"}', flush=True)
        print('dying', file=sys.stderr, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
        """,
}

# Stopped by the stream's timeout: run has none, so it is replayed through the streams only.
HANGING_AGENT = """#!/bin/sh
    echo '{"type":"turn.started"}'
    echo waiting >&2
    exec sleep 60
    """


def agent_path(name, make_agent):
    return EXAMPLE_AGENT if name == "example" else make_agent(AGENTS[name])


def failure(error):
    return {
        "type": type(error).__name__,
        "message": str(error),
        "returncode": getattr(error, "returncode", None),
        "stderr": getattr(error, "stderr", None),
    }


def observe_run(prompt, capfd):
    capfd.readouterr()
    try:
        seen = {"value": vurda.run(prompt)}
    except RuntimeError as error:
        seen = {"error": failure(error)}
    seen["stderr"] = capfd.readouterr().err
    return seen


def observe_stream(prompt, timeout=60.0):
    events = []
    agent = vurda.stream(prompt, stderr="capture", timeout=timeout, grace=1.0)
    try:
        with agent:
            for event in agent:
                events.append(event)
        outcome = {"result": agent.result}
    except (RuntimeError, OSError) as error:
        outcome = {"error": failure(error)}
    return {"events": events, **outcome, "returncode": agent.returncode, "stderr": agent.stderr}


def observe_astream(prompt, timeout=60.0):
    async def main():
        events = []
        agent = vurda.astream(prompt, stderr="capture", timeout=timeout, grace=1.0)
        try:
            async with agent:
                async for event in agent:
                    events.append(event)
            outcome = {"result": agent.result}
        except (RuntimeError, OSError) as error:
            outcome = {"error": failure(error)}
        return {"events": events, **outcome, "returncode": agent.returncode, "stderr": agent.stderr}

    return asyncio.run(main())


def record_with_stream(prompt, cassette, timeout=60.0):
    agent = vurda.stream(prompt, stderr="capture", timeout=timeout, grace=1.0, record=cassette)
    with agent, contextlib.suppress(RuntimeError, OSError):
        list(agent)


def use(monkeypatch, variables):
    for name, value in variables.items():
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize("name", sorted(AGENTS))
def test_a_recording_replays_as_the_live_run(name, make_agent, monkeypatch, tmp_path, capfd):
    agent = str(agent_path(name, make_agent))
    prompt = "Say hello"
    monkeypatch.setenv("VURDA_BIN", agent)
    live = {
        "run": observe_run(prompt, capfd),
        "stream": observe_stream(prompt),
        "astream": observe_astream(prompt),
    }
    by_stream = tmp_path / "by-stream.jsonl"
    record_with_stream(prompt, by_stream)
    by_command = tmp_path / "by-command.jsonl"
    use(monkeypatch, record_env(by_command, agent=agent))
    assert observe_run(prompt, capfd) == live["run"], "what vurda sees through vurda-record is the agent's"
    for cassette in (by_stream, by_command):
        (recorded,) = interactions(cassette)
        assert recorded.complete
        assert recorded.args == ["--json-events", "--json-result", prompt]
        use(monkeypatch, replay_env(cassette))
        assert observe_run(prompt, capfd) == live["run"]
        assert observe_stream(prompt) == live["stream"]
        assert observe_astream(prompt) == live["astream"]


def test_an_agent_stopped_by_the_timeout_replays_to_the_same_timeout(make_agent, monkeypatch, tmp_path):
    agent = str(make_agent(HANGING_AGENT))
    monkeypatch.setenv("VURDA_BIN", agent)
    live = observe_stream("wait", timeout=0.5)
    assert live["error"]["type"] == "TimeoutError"
    assert live["returncode"] == -signal.SIGTERM
    cassette = tmp_path / "stopped.jsonl"
    record_with_stream("wait", cassette, timeout=0.5)
    by_command = tmp_path / "by-command.jsonl"
    use(monkeypatch, record_env(by_command, agent=agent))
    assert observe_stream("wait", timeout=0.5) == live
    for recorded in (cassette, by_command):
        (interaction,) = interactions(recorded)
        assert (interaction.signal, interaction.stopped) == (signal.SIGTERM, True)
    use(monkeypatch, replay_env(cassette))
    assert observe_stream("wait", timeout=0.5) == live
    assert observe_astream("wait", timeout=0.5) == live
    use(monkeypatch, replay_env(by_command))
    assert observe_stream("wait", timeout=0.5) == live


def test_100_mb_replay_byte_for_byte(make_agent, monkeypatch, tmp_path):
    line = json.dumps({"type": "item.completed", "text": "x" * 1000}) + "\n"
    count = 100_000
    agent = make_agent(
        f"""
        import sys
        chunk = {line!r}.encode() * 1000
        for _ in range({count // 1000}):
            sys.stdout.buffer.write(chunk)
        sys.stdout.buffer.write(b'{{"type":"turn.result","result":"done"}}\\n')
        """
    )
    expected = hashlib.sha256(subprocess.run([str(agent)], stdout=subprocess.PIPE, check=True).stdout).hexdigest()
    monkeypatch.setenv("VURDA_BIN", str(agent))
    cassette = tmp_path / "large.jsonl"
    with vurda.stream("large", record=cassette) as live:
        assert sum(1 for _ in live) == count + 1
    (recorded,) = interactions(cassette)
    assert hashlib.sha256(recorded.stdout).hexdigest() == expected
    replayed = subprocess.run(
        [program("vurda-replay"), "--json-events", "--json-result", "large"],
        stdout=subprocess.PIPE,
        env={**os.environ, **replay_env(cassette)},
        check=True,
    )
    assert hashlib.sha256(replayed.stdout).hexdigest() == expected
    use(monkeypatch, replay_env(cassette))
    with vurda.stream("large") as again:
        assert sum(1 for _ in again) == count + 1
    assert again.result == "done"


def test_a_miss_names_the_cassette_the_closest_interaction_and_the_first_difference(monkeypatch, tmp_path, capfd):
    cassette = tmp_path / "hello.jsonl"
    Cassette(cassette).add("Say hello", result="hi").add("Summarize notes.txt", result="short")
    use(monkeypatch, replay_env(cassette))
    with vurda.stream("Say hullo", stderr="capture") as agent, pytest.raises(vurda.AgentError) as raised:
        list(agent)
    assert raised.value.returncode == REPLAY_MISS_STATUS
    assert raised.value.stderr.decode() == (
        f"vurda-replay: no interaction in the cassette {cassette} matches the arguments"
        ' ["--json-events", "--json-result", "Say hullo"]\n'
        'closest: interaction 1 (line 2) ["--json-events", "--json-result", "Say hello"]\n'
        'first difference: argument 3 is "Say hello" in the cassette, "Say hullo" here\n'
    )
    with pytest.raises(RuntimeError, match=f"^codex exited with exit status: {REPLAY_MISS_STATUS}$"):
        vurda.run("Say hello", json_events=False)
    assert (
        'first difference: argument 1 is "--json-events" in the cassette, "--json-result" here\n'
        in capfd.readouterr().err
    )
    with (
        vurda.stream("Say hello", args=["--model", "o3"], stderr="capture") as agent,
        pytest.raises(vurda.AgentError) as raised,
    ):
        list(agent)
    assert raised.value.stderr.endswith(
        b'first difference: argument 3 is "Say hello" in the cassette, "--model" here\n'
    )


def test_each_interaction_plays_once_in_order_with_a_state_file(monkeypatch, tmp_path):
    cassette = tmp_path / "twice.jsonl"
    Cassette(cassette).add("again", result=1).add("again", result=2)
    use(monkeypatch, replay_env(cassette))
    assert [vurda.run("again")[0] for _ in range(2)] == [1, 1]
    use(monkeypatch, replay_env(cassette, state=tmp_path / "played"))
    assert [vurda.run("again")[0] for _ in range(2)] == [1, 2]
    with vurda.stream("again", stderr="capture") as agent, pytest.raises(vurda.AgentError) as raised:
        list(agent)
    assert b"closest: interaction 1 (line 2)" in raised.value.stderr
    assert b"played already" in raised.value.stderr


def test_replay_keeps_the_recorded_timing_when_asked(monkeypatch, tmp_path):
    cassette = tmp_path / "slow.jsonl"
    Cassette(cassette).add("slow", events=[{"type": "turn.started"}], result="done", delay=0.3)
    for timing, least in ((None, 0.0), ("recorded", 0.6), (2, 1.2)):
        use(monkeypatch, replay_env(cassette, timing=timing))
        started = time.monotonic()
        assert vurda.run("slow")[0] == "done"
        assert time.monotonic() - started >= least
    monkeypatch.setenv("VURDA_REPLAY_TIMING", "fast")
    with vurda.stream("slow", stderr="capture") as agent, pytest.raises(vurda.AgentError) as raised:
        list(agent)
    assert b'VURDA_REPLAY_TIMING must be "none", "recorded" or a positive number, not "fast"' in raised.value.stderr


SECRET_AGENT = r"""
    import sys
    print('{"type":"note","text":"token sk-live42 for ' + sys.argv[-1] + '"}', flush=True)
    print('using sk-live42', file=sys.stderr, flush=True)
    print('{"type":"turn.result","result":"ok"}')
    """


def test_redaction_keeps_secrets_out_of_the_cassette_and_still_matches(make_agent, monkeypatch, tmp_path):
    agent = str(make_agent(SECRET_AGENT))
    patterns = [r"sk-[a-z0-9]+", "hunter2"]
    prompt = "log in with hunter2"
    monkeypatch.setenv("VURDA_BIN", agent)
    by_stream = tmp_path / "by-stream.jsonl"
    with vurda.stream(prompt, stderr="capture", record=by_stream, redact=patterns) as live:
        list(live)
    by_command = tmp_path / "by-command.jsonl"
    use(monkeypatch, record_env(by_command, agent=agent, redact=patterns))
    assert vurda.run(prompt)[0] == "ok"
    for cassette in (by_stream, by_command):
        text = cassette.read_text()
        assert "sk-live42" not in text
        assert "hunter2" not in text
        (recorded,) = interactions(cassette)
        assert recorded.args[-1] == "log in with [REDACTED]"
        assert b"token [REDACTED] for log in with [REDACTED]" in recorded.stdout
        assert recorded.stderr == b"using [REDACTED]\n"
        # The replay redacts the arguments it is given as the recording did.
        use(monkeypatch, {**replay_env(cassette), "VURDA_REDACT": "\n".join(patterns)})
        assert vurda.run(prompt)[0] == "ok"
    with pytest.raises(ValueError, match=r"^redact: pattern \( does not compile"):
        vurda.stream(prompt, record=tmp_path / "never.jsonl", redact=["("])
    assert not (tmp_path / "never.jsonl").exists()


# The secret in each place a recording keeps: arguments, a line cut in two by the pipe, many
# lines, the standard error, and a last line without its newline.
SECRET_EVERYWHERE_AGENT = r"""
    import sys, time
    out = sys.stdout.buffer
    out.write(b'{"type":"note","text":"token sk-li'); out.flush(); time.sleep(0.05)
    out.write(b've42 for ' + sys.argv[-1].encode() + b'"}\n'); out.flush()
    for number in range(3000):
        out.write(b'{"type":"line","n":%d,"text":"sk-live42 \xc3\xa9"}\n' % number)
    out.flush()
    print('using sk-live42', file=sys.stderr, flush=True)
    sys.stderr.buffer.write(b'and sk-live42 \xff at the end')
    out.write(b'{"type":"turn.result","result":"sk-live42"}')
    """


def hide_secrets(line):
    assert isinstance(line, bytes)
    assert b"\n" not in line
    return line.replace(b"sk-live42", b"<key>").replace(b"hunter2", b"<password>")


def in_the_open(data):
    return data.replace(b"<key>", b"sk-live42").replace(b"<password>", b"hunter2")


def record_stream_redacted(prompt, cassette, redact):
    with vurda.stream(prompt, stderr="capture", record=cassette, redact=redact) as live:
        events = list(live)
    return events, live.result


def record_astream_redacted(prompt, cassette, redact):
    async def main():
        async with vurda.astream(prompt, stderr="capture", record=cassette, redact=redact) as live:
            events = [event async for event in live]
        return events, live.result

    return asyncio.run(main())


@pytest.mark.parametrize("record", [record_stream_redacted, record_astream_redacted], ids=["stream", "astream"])
def test_a_redaction_function_keeps_secrets_out_of_the_cassette_and_nothing_else(
    record, make_agent, monkeypatch, tmp_path
):
    monkeypatch.setenv("VURDA_BIN", str(make_agent(SECRET_EVERYWHERE_AGENT)))
    cassette = tmp_path / "redacted.jsonl"
    calls = []

    def redact(line):
        calls.append(threading.get_ident())
        return hide_secrets(line)

    events, result = record("log in with hunter2", cassette, redact)
    # The stream itself is the agent's, unredacted; the function ran on this thread only.
    assert events[0]["text"] == "token sk-live42 for log in with hunter2"
    assert (len(events), result) == (3002, "sk-live42")
    assert set(calls) == {threading.get_ident()}
    text = cassette.read_bytes()
    assert b"sk-live42" not in text
    assert b"hunter2" not in text
    (recorded,) = interactions(cassette)
    assert recorded.complete
    assert recorded.returncode == 0
    assert recorded.args == ["--json-events", "--json-result", "log in with <password>"]
    # Every other byte is kept: the lines whole, invalid UTF-8, the last lines without their newline.
    live_output = b"".join(
        [
            b'{"type":"note","text":"token sk-live42 for log in with hunter2"}\n',
            *(b'{"type":"line","n":%d,"text":"sk-live42 \xc3\xa9"}\n' % number for number in range(3000)),
            b'{"type":"turn.result","result":"sk-live42"}',
        ]
    )
    assert in_the_open(recorded.stdout) == live_output
    assert recorded.stderr == b"using <key>\nand <key> \xff at the end"


def test_a_redaction_function_that_fails_ends_the_recording_there(make_agent, monkeypatch, tmp_path):
    monkeypatch.setenv("VURDA_BIN", str(make_agent(SECRET_EVERYWHERE_AGENT)))
    reported = []
    # The class alone: the exception's frames would keep the stream, and its descriptors, in a cycle.
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: reported.append(raised.exc_type))

    def redact(line):
        if b'"n":2,' in line:
            raise LookupError("no rule for this line")
        return hide_secrets(line)

    cassette = tmp_path / "cut.jsonl"
    events, result = record_stream_redacted("Say hello", cassette, redact)
    assert (len(events), result) == (3002, "sk-live42")  # the stream goes on
    assert reported == [LookupError]
    assert b"sk-live42" not in cassette.read_bytes()
    (recorded,) = interactions(cassette)
    assert not recorded.complete
    assert in_the_open(recorded.stdout).count(b"\n") <= 3  # nothing after the line that failed
    use(monkeypatch, replay_env(cassette))
    with vurda.stream("Say hello", stderr="capture") as replayed, pytest.raises(vurda.AgentError) as missed:
        list(replayed)  # an incomplete interaction is never replayed
    assert missed.value.returncode == REPLAY_MISS_STATUS


def test_a_host_killed_while_recording_leaves_the_earlier_interactions_whole(make_agent, tmp_path):
    gate = tmp_path / "gate"
    agent = make_agent(
        f"""
        import os, sys, time
        print('{{"type":"turn.started","prompt":"' + sys.argv[-1] + '"}}', flush=True)
        while sys.argv[-1] == "second" and not os.path.exists({str(gate)!r}):
            time.sleep(0.01)
        print('{{"type":"turn.result","result":1}}')
        """
    )
    cassette = tmp_path / "partial.jsonl"
    host = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import pathlib, time, vurda\n"
            "from vurda.cassette import interactions\n"
            f"cassette = pathlib.Path({str(cassette)!r})\n"
            "for prompt in ('first', 'second'):\n"
            "    with vurda.stream(prompt, record=cassette) as agent:\n"
            "        for event in agent:\n"
            "            # Once the event is on file too: it is written on a thread of its own.\n"
            "            while prompt == 'second' and not interactions(cassette)[-1].stdout:\n"
            "                time.sleep(0.01)\n"
            "            if prompt == 'second':\n"
            "                print('ready', flush=True)\n",
        ],
        env={**os.environ, "VURDA_BIN": str(agent)},
        stdout=subprocess.PIPE,
    )
    try:
        assert host.stdout.readline() == b"ready\n"
    finally:
        host.kill()
        host.wait()
        host.stdout.close()
        gate.touch()
    first, second = interactions(cassette)
    assert (first.args[-1], first.complete, first.exit_code) == ("first", True, 0)
    assert (second.args[-1], second.complete) == ("second", False)
    assert second.stdout == b'{"type":"turn.started","prompt":"second"}\n'
    result = subprocess.run(
        [program("vurda-replay"), "--json-events", "--json-result", "second"],
        env={**os.environ, **replay_env(cassette)},
        capture_output=True,
    )
    assert result.returncode == REPLAY_MISS_STATUS
    second_line = cassette.read_text().splitlines().index('{"args":["--json-events","--json-result","second"]}') + 1
    assert f"closest: interaction 2 (line {second_line})".encode() in result.stderr
    assert b"incomplete: its recording did not end" in result.stderr


def test_record_appends_to_a_cassette_and_takes_a_binary_file(make_agent, monkeypatch, tmp_path):
    monkeypatch.setenv("VURDA_BIN", str(EXAMPLE_AGENT))
    cassette = tmp_path / "both.jsonl"
    with vurda.stream("one", record=cassette) as agent:
        list(agent)
    with open(cassette, "ab") as file:
        file.write(b"")  # buffered, and flushed by the stream before its own writes
        with vurda.stream("two", record=file) as agent:
            list(agent)
    assert [interaction.args[-1] for interaction in interactions(cassette)] == ["one", "two"]
    assert cassette.read_text().count('{"vurda_cassette":1}') == 1
    with pytest.raises(TypeError, match=r"^record must be a path or a binary file object$"):
        vurda.stream("x", record=42)
    with pytest.raises(FileNotFoundError):
        vurda.stream("x", record=tmp_path / "no-such-folder" / "c.jsonl")
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "no-such-agent"))
    agent = vurda.stream("x", record=tmp_path / "never.jsonl")
    with agent, pytest.raises(RuntimeError, match=r"^failed to execute"):
        list(agent)
    assert not (tmp_path / "never.jsonl").exists(), "no cassette of nothing is left"


def test_vurda_record_passes_signals_on_and_ends_as_the_agent_did(make_agent, tmp_path):
    agent = make_agent(
        """
        import signal, sys, time
        signal.signal(signal.SIGUSR1, lambda *_: (print("usr1", flush=True), sys.exit(7)))
        print("ready", flush=True)
        time.sleep(60)
        """
    )
    cassette = tmp_path / "signals.jsonl"
    recorder = subprocess.Popen(
        [program("vurda-record"), "go"],
        env={**os.environ, **record_env(cassette, agent=str(agent))},
        stdout=subprocess.PIPE,
    )
    with recorder:
        assert recorder.stdout.readline() == b"ready\n"
        recorder.send_signal(signal.SIGUSR1)
        assert recorder.stdout.read() == b"usr1\n"
        assert recorder.wait(timeout=30) == 7
    (recorded,) = interactions(cassette)
    assert (recorded.args, recorded.stdout, recorded.exit_code) == (["go"], b"ready\nusr1\n", 7)
    missing = subprocess.run(
        [program("vurda-record"), "go"],
        env={**os.environ, **record_env(tmp_path / "none.jsonl", agent=str(tmp_path / "no-such-agent"))},
        capture_output=True,
    )
    assert missing.returncode == 127
    assert missing.stderr.startswith(b"vurda-record: cannot start ")
    assert not (tmp_path / "none.jsonl").exists(), "no cassette of nothing is left"


def test_built_cassettes_replay_as_agents(monkeypatch, tmp_path):
    cassette = tmp_path / "built.jsonl"
    built = Cassette(cassette)
    built.add("hello", events=[{"type": "turn.started"}, "not an object"], result={"reply": "hi"}, delay=[0, 0.01, 0])
    built.add("text", output=b'{"type":"turn.result","result":"raw"}', stderr="warned\n", json_events=False)
    built.add("broken", result=1, stderr=b"\xffquota\n", exit_code=3)
    built.add("killed", signal=signal.SIGKILL)
    built.add("hangs", events=[{"type": "turn.started"}], signal=signal.SIGTERM, stopped=True)
    built.add(argv=["login"])
    use(monkeypatch, replay_env(cassette))
    assert vurda.run("hello") == (
        {"reply": "hi"},
        [{"type": "turn.started"}, "not an object", {"result": {"reply": "hi"}, "type": "turn.result"}],
    )
    assert vurda.run("text", json_events=False) == ("raw", None)
    with vurda.stream("broken", json_result=True, stderr="capture") as agent, pytest.raises(vurda.AgentError) as raised:
        list(agent)
    assert (str(raised.value), raised.value.returncode, raised.value.stderr) == (
        "codex exited with exit status: 3",
        3,
        b"\xffquota\n",
    )
    with pytest.raises(RuntimeError, match=r"^codex exited with signal: 9 \(SIGKILL\)$"):
        vurda.run("killed")
    with vurda.stream("hangs", timeout=0.5, grace=1.0) as agent, pytest.raises(TimeoutError):
        list(agent)
    assert agent.returncode == -signal.SIGTERM
    vurda.auth()


PLUGIN_TEST = """
    import vurda

    def test_hello(vurda_cassette):
        assert vurda.run("Say hello")[0]["reply"] == "Hello from the example agent."

    @pytest.mark.vurda_cassette("shared")
    def test_named(vurda_cassette):
        assert vurda_cassette.path.name == "shared.jsonl"
        assert vurda.run("Say hi")[0]["prompt"] == "Say hi"
"""


@pytest.fixture
def plugin_test(pytester, monkeypatch):
    """A test module using the fixture, and the real agent it records: the example agent."""
    pytester.makepyfile(test_agent="import pytest\n" + PLUGIN_TEST.replace("\n    ", "\n"))
    monkeypatch.setenv("VURDA_BIN", str(EXAMPLE_AGENT))
    return pytester.path / "cassettes" / "test_agent"


def test_pytest_none_fails_a_test_without_its_cassette_saying_how_to_record_it(pytester, plugin_test):
    outcome = pytester.runpytest("-k", "hello")
    outcome.assert_outcomes(errors=1)
    outcome.stdout.fnmatch_lines(["*no cassette *test_hello.jsonl: record it with `pytest --vurda-record=once *"])


def test_pytest_once_records_then_replays_without_the_agent(pytester, plugin_test, monkeypatch):
    pytester.runpytest("--vurda-record=once").assert_outcomes(passed=2)
    assert sorted(path.name for path in plugin_test.iterdir()) == ["shared.jsonl", "test_hello.jsonl"]
    recorded = (plugin_test / "test_hello.jsonl").read_bytes()
    monkeypatch.setenv("VURDA_BIN", "no-such-agent")
    pytester.runpytest().assert_outcomes(passed=2)
    pytester.runpytest("--vurda-record=once").assert_outcomes(passed=2)
    assert (plugin_test / "test_hello.jsonl").read_bytes() == recorded


def test_pytest_new_records_only_what_the_cassette_lacks(pytester, plugin_test):
    Cassette(plugin_test / "shared.jsonl").add("Say hi", result={"prompt": "Say hi", "from": "cassette"})
    pytester.runpytest("--vurda-record=new").assert_outcomes(passed=2)
    assert len(interactions(plugin_test / "shared.jsonl")) == 1
    assert len(interactions(plugin_test / "test_hello.jsonl")) == 1


def test_pytest_all_records_afresh(pytester, plugin_test):
    Cassette(plugin_test / "shared.jsonl").add("Say hi", result={"prompt": "stale"})
    pytester.runpytest("-k", "named").assert_outcomes(failed=1)
    pytester.runpytest("--vurda-record=all", "-k", "named").assert_outcomes(passed=1)
    (fresh,) = interactions(plugin_test / "shared.jsonl")
    assert b"Hello from the example agent." in fresh.stdout
    pytester.runpytest("-k", "named").assert_outcomes(passed=1)


@pytest.mark.parametrize(
    ("body", "error"),
    [
        ("import sys\nprint('logged in', file=sys.stderr)\nprint('{}')\n", None),
        ("import sys\nprint('no network', file=sys.stderr)\nsys.exit(1)\n", "^codex exited with exit status: 1$"),
    ],
    ids=["logged_in", "fails"],
)
def test_auth_replays_as_it_was_recorded(body, error, make_agent, monkeypatch, tmp_path, capfd):
    cassette = tmp_path / "login.jsonl"
    for variables in (record_env(cassette, agent=str(make_agent(body))), replay_env(cassette)):
        use(monkeypatch, variables)
        capfd.readouterr()
        if error is None:
            assert vurda.auth() is None
        else:
            with pytest.raises(RuntimeError, match=error):
                vurda.auth()
        assert capfd.readouterr().err == body.split("'")[1] + "\n"
    (recorded,) = interactions(cassette)
    assert recorded.args == ["login"]
