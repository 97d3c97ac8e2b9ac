"""The agent's standard error in a stream: where it goes, what is kept of it,
and the process facts and errors that come with the agent's end.

`stderr="capture"` reads the error pipe in the same wait as the output, on
the caller's thread, on the reading threads' path and on the event loop, so
an agent that fills its error pipe never waits for its reader.
"""

import asyncio
import contextlib
import io
import os
import subprocess

import pytest

import vurda

RESULT = b'{"type":"turn.result","result":"done"}\n'
TAIL = 1 << 16  # the bytes capture keeps

# Writes a first error line, COUNT 1 KiB events (2000 fill the stream's reads,
# so that the reading threads take over), more standard error than a pipe
# holds, then the result.
WRITES_BOTH = """
import os
os.write(2, b"first words\\n")
line = b'{"type":"tick","text":"' + b"x" * 1000 + b'"}\\n'
os.write(1, line * COUNT)
os.write(2, b"e" * 300000 + b"\\nlast words\\n")
os.write(1, RESULT)
"""
WRITTEN = b"first words\n" + b"e" * 300000 + b"\nlast words\n"


def agent_writing_both(count):
    return WRITES_BOTH.replace("COUNT", str(count)).replace("RESULT", repr(RESULT))


def drive(driver, **options):
    """(events, result, error, agent) of a stream read to its end by `driver`."""
    if driver == "stream":
        agent = vurda.stream("hi", timeout=60, **options)
        events = []
        try:
            with agent:
                for event in agent:
                    events.append(event)
        except Exception as error:
            return events, None, error, agent
        return events, agent.result, None, agent

    async def read():
        agent = vurda.astream("hi", timeout=60, **options)
        events = []
        try:
            async with agent:
                async for event in agent:
                    events.append(event)
        except Exception as error:
            return events, None, error, agent
        return events, agent.result, None, agent

    return asyncio.run(read())


DRIVERS = ["stream", "astream"]
PATHS = {"read here": 1, "read on threads": 2000}


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "mode",
    ["inherit", "capture", "discard", "file object", "descriptor", "subprocess.PIPE", "subprocess.DEVNULL", None],
)
def test_each_mode_sends_the_standard_error_where_it_says(mode, path, driver, use_agent, leak_checked, tmp_path, capfd):
    count = PATHS[path]
    use_agent(agent_writing_both(count))
    target = tmp_path / "errors"
    with open(target, "wb") as file:
        option = {"file object": file, "descriptor": file.fileno()}.get(mode, mode)
        option = {"subprocess.PIPE": subprocess.PIPE, "subprocess.DEVNULL": subprocess.DEVNULL}.get(mode, option)
        # subprocess's constants, and None, mean what their names say.
        mode = {"subprocess.PIPE": "capture", "subprocess.DEVNULL": "discard", None: "inherit"}.get(mode, mode)
        events, result, error, agent = leak_checked(drive, driver, stderr=option)
    assert error is None
    assert (len(events), result) == (count + 1, "done")
    host_saw = capfd.readouterr().err.encode()
    assert host_saw == (WRITTEN if mode == "inherit" else b"")
    assert target.read_bytes() == (WRITTEN if mode in ("file object", "descriptor") else b"")
    assert agent.stderr == (WRITTEN[-TAIL:] if mode == "capture" else None)


def test_standard_error_sent_to_the_hosts_output_is_not_read_as_events(use_agent, capfd):
    use_agent('import os\nos.write(2, b"{\\"type\\":\\"not an event\\"}\\n")\nos.write(1, ' + repr(RESULT) + ")\n")
    events, result, error, _ = drive("stream", stderr=1)
    assert (events, result, error) == ([{"type": "turn.result", "result": "done"}], "done", None)
    assert capfd.readouterr().out == '{"type":"not an event"}\n'


# Writes 8 MB on its standard error in small pieces and nothing else until the
# result: without the error pipe read meanwhile it would wait for ever.
FLOODS_ERRORS = """
import os
for n in range(8192):
    os.write(2, (b"%07d " % n) * 128)
os.write(1, RESULT)
"""


@pytest.mark.parametrize("driver", DRIVERS)
def test_an_agent_that_writes_megabytes_of_errors_never_waits_and_the_newest_are_kept(driver, use_agent, leak_checked):
    use_agent(FLOODS_ERRORS.replace("RESULT", repr(RESULT)))
    _, result, error, agent = leak_checked(drive, driver, stderr="capture")
    assert (error, result) == (None, "done")
    written = b"".join((b"%07d " % n) * 128 for n in range(8192))
    assert agent.stderr == written[-TAIL:]


# name -> (agent, returncode)
FAILURES = {
    "exit status": ("echo oops >&2; exit 3", 3),
    "death by signal": ("echo oops >&2; kill -9 $$", -9),
    "invalid UTF-8": ("echo oops >&2; printf 'ok\\377\\n" + RESULT.decode().strip() + "\\n'", 0),
    "missing result": ('echo oops >&2; echo \'{"type":"progress"}\'', 0),
}


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("mode", ["capture", "discard"])
@pytest.mark.parametrize("kind", FAILURES)
def test_the_agents_failures_are_agent_errors_with_runs_message(kind, mode, driver, use_agent, leak_checked):
    script, returncode = FAILURES[kind]
    use_agent("#!/bin/sh\n" + script + "\n")
    with pytest.raises(RuntimeError) as ran:
        vurda.run("hi")
    _, _, error, agent = leak_checked(drive, driver, stderr=mode)
    assert type(error) is vurda.AgentError
    assert isinstance(error, RuntimeError)
    assert str(error) == str(ran.value)
    assert error.returncode == agent.returncode == returncode
    assert error.stderr == agent.stderr == (b"oops\n" if mode == "capture" else None)


@pytest.mark.parametrize("driver", DRIVERS)
def test_timeouts_and_start_failures_keep_their_classes(driver, use_agent, monkeypatch, tmp_path):
    use_agent("#!/bin/sh\necho oops >&2\nexec sleep 30\n")
    _, _, error, agent = drive(driver, stderr="capture", idle_timeout=0.2, grace=0.1)
    assert type(error) is TimeoutError
    assert agent.stderr == b"oops\n"
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "missing"))
    _, _, error, agent = drive(driver, stderr="capture")
    assert type(error) is RuntimeError
    assert str(error).startswith("failed to execute codex: ")
    assert (agent.pid, agent.returncode, agent.stderr) == (None, None, None)


def test_agent_error_is_exported_and_pickles_with_its_facts(use_agent):
    import pickle

    assert vurda.AgentError.__module__ == "vurda"
    assert "AgentError" in vurda.__all__
    assert "AgentError" not in vurda._vurda.__all__
    use_agent("#!/bin/sh\necho oops >&2\nexit 2\n")
    _, _, error, _ = drive("stream", stderr="capture")
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.returncode, copy.stderr) == (
        vurda.AgentError,
        "codex exited with exit status: 2",
        2,
        b"oops\n",
    )
    # Instance attributes only: a class default would hide the cause's facts from the
    # subclass Ray raises, which looks them up on the cause when they are missing.
    assert not hasattr(vurda.AgentError, "returncode")
    assert not hasattr(vurda.AgentError, "stderr")


# Says its id, then ends as its prompt says.
SAYS_ITS_ID = """#!/bin/sh
echo "{\\"type\\":\\"me\\",\\"pid\\":$$}"
sleep 0.1
case "$*" in
  *well) echo '{"type":"turn.result","result":"done"}' ;;
  *status) exit 4 ;;
  *signal) kill -TERM $$ ;;
esac
"""


@pytest.mark.parametrize(("end", "returncode"), [("well", 0), ("status", 4), ("signal", -15)])
@pytest.mark.parametrize("driver", DRIVERS)
def test_pid_while_it_runs_and_returncode_once_it_ended(driver, end, returncode, use_agent, leak_checked):
    use_agent(SAYS_ITS_ID)

    def read_stream():
        with vurda.stream(end) as agent:
            running = (agent.pid, agent.returncode)
            first = next(agent)
            with contextlib.suppress(vurda.AgentError):
                list(agent)
        return running, first, (agent.pid, agent.returncode)

    async def read_astream():
        async with vurda.astream(end) as agent:
            # Its start is awaited by the first step: the agent's id is known from then on.
            first = await agent.__anext__()
            running = (agent.pid, agent.returncode)
            with contextlib.suppress(vurda.AgentError):
                [event async for event in agent]
        return running, first, (agent.pid, agent.returncode)

    read = read_stream if driver == "stream" else lambda: asyncio.run(read_astream())
    (pid, running_code), first, after = leak_checked(read)
    assert first == {"type": "me", "pid": pid}
    assert running_code is None
    assert after == (None, returncode)


def test_a_file_without_a_descriptor_is_refused_as_the_file_refuses(use_agent, recording):
    use_agent(recording.body())
    with pytest.raises(io.UnsupportedOperation):
        vurda.stream("hi", stderr=io.BytesIO())
    assert recording.starts() == []


def test_a_closed_descriptor_for_the_errors_fails_the_start(use_agent, recording):
    use_agent(recording.body())
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(RuntimeError, match=r"^failed to execute codex: Bad file descriptor \(os error 9\)$"):
        list(vurda.stream("hi", stderr=write_end))
    assert recording.starts() == []


# On SIGTERM, writes more standard error than a pipe holds, then exits 7: the
# stop reads the error pipe too, or the agent waits on it until SIGKILL.
LOUD_WHEN_STOPPED = """
import os, signal, sys, time
def stopped(number, frame):
    os.write(2, b"s" * 1000000 + b"\\nstopped\\n")
    os._exit(7)
signal.signal(signal.SIGTERM, stopped)
os.write(1, b'{"type":"first"}\\n')
time.sleep(60)
"""


@pytest.mark.parametrize("driver", DRIVERS)
def test_the_stop_reads_the_error_pipe_while_it_waits_for_the_agent(driver, use_agent, leak_checked):
    use_agent(LOUD_WHEN_STOPPED)
    events, _, error, agent = leak_checked(drive, driver, stderr="capture", idle_timeout=0.3, grace=60)
    assert (events, type(error)) == ([{"type": "first"}], TimeoutError)
    assert agent.returncode == 7  # it ended by itself, not by the SIGKILL after the grace
    assert agent.stderr.endswith(b"s\nstopped\n")
    assert len(agent.stderr) == TAIL
