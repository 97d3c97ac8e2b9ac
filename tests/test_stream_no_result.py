"""A stream whose agent gave no result: its AgentError carries the last lines
of the output that were not JSON, so that the caller can see why, while `run`
keeps its plain RuntimeError with the same message."""

import asyncio
import pickle

import pytest

import vurda

MISSING = "codex output missing turn.result payload"
KEPT = 4096  # the bytes of skipped lines an AgentError keeps
RESULT = b'{"type":"turn.result","result":"done"}\n'
# Enough events that fill the stream's reads, so that its reading threads take them.
PADDING = b'{"type":"tick","text":"' + b"x" * 1000 + b'"}\n'
MANY_LINES = b"".join(b"line %05d of an agent that talks too much\n" % n for n in range(3000))
HUGE_LINE = b"Traceback: " + bytes(range(32, 127)) * 20_000 + b" the end\n"

# (output, skipped_lines); the output is written by the agent as is, and the
# agent exits with status 0.
CASES = {
    "no-output": (b"", b""),
    "blank-lines-only": (b"\n  \r\n\t\n", b""),
    "words-between-events": (
        b'starting up\n{"type":"progress"}\r\n\nError: no API key set\r\n{"type":"turn.result"}\n[1,\n',
        b"starting up\nError: no API key set\n[1,\n",
    ),
    "the-last-bytes-of-many-lines": (MANY_LINES, MANY_LINES[-KEPT:]),
    "the-end-of-a-huge-line": (b"before\n" + HUGE_LINE, HUGE_LINE[-KEPT:]),
    "last-line-without-newline": (b'{"type":"a"}\nfatal: gave up', b"fatal: gave up\n"),
    "through-the-reading-threads": (
        PADDING * 3000 + b"oops: the model went away\n" + PADDING * 3000 + b"exiting\n",
        b"oops: the model went away\nexiting\n",
    ),
}


async def drained_astream(prompt):
    agent = vurda.astream(prompt)
    async with agent:
        async for _ in agent:
            pass


def drain_stream(prompt):
    with vurda.stream(prompt) as agent:
        for _ in agent:
            pass


DRIVERS = {"stream": drain_stream, "astream": lambda prompt: asyncio.run(drained_astream(prompt))}


@pytest.fixture
def agent_writing(use_agent, tmp_path):
    """agent_writing(output, status=0): VURDA_BIN names an agent that writes `output` exactly."""

    def use(output, status=0):
        data = tmp_path / "output"
        data.write_bytes(output)
        use_agent(f"#!/bin/sh\ncat '{data}'\nexit {status}\n")

    return use


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(("output", "skipped"), CASES.values(), ids=CASES.keys())
def test_no_result_carries_the_last_lines_that_were_not_json(output, skipped, driver, agent_writing, leak_checked):
    agent_writing(output)
    with pytest.raises(RuntimeError) as ran:
        vurda.run("hi")
    assert (type(ran.value), str(ran.value)) == (RuntimeError, MISSING)
    assert not hasattr(ran.value, "skipped_lines")
    with pytest.raises(vurda.AgentError) as streamed:
        leak_checked(DRIVERS[driver], "hi")
    error = streamed.value
    assert (str(error), error.returncode, error.skipped_lines) == (MISSING, 0, skipped)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.skipped_lines) == (vurda.AgentError, MISSING, skipped)


@pytest.mark.parametrize(
    ("output", "status", "message"),
    [
        (b"not json\n", 3, "codex exited with exit status: 3"),
        (b"not json\n\xff\n", 0, "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 9"),
    ],
    ids=["exit-status", "invalid-utf8"],
)
def test_other_failures_carry_no_skipped_lines(output, status, message, agent_writing):
    agent_writing(output, status)
    with pytest.raises(vurda.AgentError) as streamed:
        drain_stream("hi")
    assert (str(streamed.value), streamed.value.skipped_lines) == (message, None)


def test_a_stream_with_a_result_is_not_failed_by_lines_that_were_not_json(agent_writing):
    agent_writing(b"chatter\n" + RESULT + b"more chatter\n")
    with vurda.stream("hi") as agent:
        assert list(agent) == [{"result": "done", "type": "turn.result"}]
    assert agent.result == "done"
