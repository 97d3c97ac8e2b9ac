"""The records of the logger "vurda": each agent's start and end at DEBUG,
each stop at INFO with why and the signals it sends; none when it is off."""

import asyncio
import logging
import re

import pytest

import vurda

RESULT = '{"type":"turn.result","result":1}'
STUBBORN = """
import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print('{"type":"started"}', flush=True)
time.sleep(60)
"""


def records(caplog):
    return [(record.levelname, record.getMessage()) for record in caplog.records if record.name == "vurda"]


def test_start_and_end_at_debug(use_agent, caplog, tmp_path):
    program = use_agent(f"#!/bin/sh\necho '{{\"type\":\"a\"}}'\necho '{RESULT}'\n")
    caplog.set_level(logging.DEBUG, logger="vurda")
    with vurda.stream("p", cwd=tmp_path) as agent:
        events = list(agent)
    assert len(events) == 2
    (start_level, start), (end_level, end) = records(caplog)
    assert (start_level, end_level) == ("DEBUG", "DEBUG")
    assert re.fullmatch(rf"agent \d+ started: {re.escape(str(program))} in {re.escape(str(tmp_path))}", start)
    assert re.fullmatch(r"agent \d+ ended: returncode 0 after \d+\.\d{3} s, 2 events", end)


def stop_by_close():
    agent = vurda.stream("p", grace=0.1)
    next(agent)
    agent.close()


def stop_by_timeout():
    with pytest.raises(TimeoutError), vurda.stream("p", grace=0.1, timeout=0.3) as agent:
        list(agent)


def stop_by_aclose():
    async def run():
        agent = vurda.astream("p", grace=0.1)
        await agent.__anext__()
        await agent.aclose()

    asyncio.run(run())


@pytest.mark.parametrize(
    ("how", "why"), [(stop_by_close, "close"), (stop_by_timeout, "timeout"), (stop_by_aclose, "aclose")]
)
def test_each_stop_at_info_with_why_and_its_signals(how, why, use_agent, caplog):
    use_agent(STUBBORN)
    caplog.set_level(logging.INFO, logger="vurda")
    how()
    (begin_level, begin), (end_level, end) = records(caplog)
    assert (begin_level, end_level) == ("INFO", "INFO")
    assert re.fullmatch(rf"stopping agent \d+ \({why}\): SIGTERM to it and its group, SIGKILL after 0.1 s", begin)
    assert re.fullmatch(rf"agent \d+ stopped \({why}\): returncode -9 after \d+\.\d{{3}} s", end)


def test_nothing_is_logged_when_the_logger_is_off(use_agent, caplog):
    use_agent(f"#!/bin/sh\necho '{RESULT}'\n")
    caplog.set_level(logging.WARNING, logger="vurda")
    with vurda.stream("p") as agent:
        list(agent)
    assert records(caplog) == []


def test_the_level_is_looked_at_once_at_the_call(use_agent, caplog):
    # Turned on after the call, the logger gets nothing from this stream.
    use_agent(f"#!/bin/sh\necho '{RESULT}'\n")
    caplog.set_level(logging.WARNING, logger="vurda")
    agent = vurda.stream("p")
    logging.getLogger("vurda").setLevel(logging.DEBUG)
    with agent:
        list(agent)
    assert records(caplog) == []
