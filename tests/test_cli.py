"""`python -m vurda`: the terminal view, through a pipe and in a pseudo-terminal."""

import contextlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest
from conftest import assert_group_gone

HANG_GUARD = 60  # seconds; no test waits this long unless it hangs

# Two events, the second with control characters a terminal would obey, and a result.
TALKING_AGENT = r"""
import json
print(json.dumps({"type": "turn.started", "turn_id": "t1"}), flush=True)
print(json.dumps({"type": "item.completed", "item": {"type": "agent_message", "text": "hi\r\x1b[2Jthere\n"}}))
print(json.dumps({"type": "turn.result", "result": {"reply": "done"}}))
"""

FAILING_AGENT = """
import sys
print("out of credit", file=sys.stderr)
sys.exit(3)
"""

SLEEPING_AGENT = """
import json, os, time
print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
time.sleep(60)
"""


RAN_TOO_LONG = "codex ran longer than the timeout of 0.5 seconds"
SILENT_TOO_LONG = "codex wrote no output for 0.5 seconds (idle_timeout)"


def run_cli(*arguments):
    return subprocess.run(
        [sys.executable, "-m", "vurda", *arguments],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
    )


def test_through_a_pipe_a_line_per_event_and_the_result_without_control_characters(use_agent):
    use_agent(TALKING_AGENT)
    done = run_cli("Say hello")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    pattern = r"^ *\d+\.\d\ds  "
    assert [re.sub(pattern, "", line) for line in lines] == [
        'turn.started  {"turn_id": "t1"}',
        r"item.completed  agent_message: hi\r\x1b[2Jthere\n",
        'turn.result  {"result": {"reply": "done"}}',
        'result: {"reply": "done"}',
    ]
    assert all(re.match(pattern, line) for line in lines)
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", done.stdout)
    assert done.stderr == ""


def test_json_writes_each_event_as_a_json_line(use_agent):
    use_agent(TALKING_AGENT)
    done = run_cli("--json", "Say hello")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"type": "turn.started", "turn_id": "t1"},
        {"type": "item.completed", "item": {"type": "agent_message", "text": "hi\r\x1b[2Jthere\n"}},
        {"type": "turn.result", "result": {"reply": "done"}},
    ]


@pytest.mark.parametrize(
    ("agent", "arguments", "status", "message"),
    [
        (FAILING_AGENT, [], 1, "vurda: codex exited with exit status: 3\n"),
        (SLEEPING_AGENT, ["--timeout", "0.5"], 1, f"vurda: {RAN_TOO_LONG}\n"),
        (SLEEPING_AGENT, ["--idle-timeout", "0.5"], 1, f"vurda: {SILENT_TOO_LONG}\n"),
        (TALKING_AGENT, ["--timeout", "-1"], 2, "--timeout: must be positive: '-1'"),
        (TALKING_AGENT, ["--stderr", "loud"], 2, "invalid choice: 'loud'"),
    ],
    ids=["exit-status", "timeout", "idle-timeout", "negative-timeout", "unknown-stderr"],
)
def test_failures_print_their_message_on_stderr(use_agent, agent, arguments, status, message):
    use_agent(agent)
    done = run_cli(*arguments, "Say hello")
    assert done.returncode == status
    assert message in done.stderr
    if status == 1:
        assert done.stderr.endswith(message)


def test_with_stderr_capture_a_failure_shows_the_tail_of_the_agents_standard_error(use_agent):
    use_agent(FAILING_AGENT)
    done = run_cli("--stderr", "capture", "Say hello")
    assert done.returncode == 1
    assert done.stderr == (
        "vurda: codex exited with exit status: 3\nvurda: the agent's standard error, last 1 lines:\n  out of credit\n"
    )


def test_with_stderr_inherit_the_agents_standard_error_is_shown_as_it_comes(use_agent):
    use_agent(FAILING_AGENT)
    done = run_cli("--stderr", "inherit", "Say hello")
    assert done.returncode == 1
    assert done.stderr == "out of credit\nvurda: codex exited with exit status: 3\n"


class Terminal:
    """`python -m vurda` in a pseudo-terminal of its own, as a person would start it."""

    def __init__(self, arguments):
        pty = pytest.importorskip("pty")
        try:
            self.pid, self.master = pty.fork()
        except OSError as error:
            pytest.skip(f"no pseudo-terminal: {error}")
        if self.pid == 0:
            try:
                os.execv(sys.executable, [sys.executable, "-m", "vurda", *arguments])
            finally:
                os._exit(127)
        self.seen = ""
        self.status = None

    def read_until(self, pattern):
        """Reads until `pattern` matches what was shown (the match), or the end (None)."""
        deadline = time.monotonic() + HANG_GUARD
        while True:
            match = re.search(pattern, self.seen)
            if match:
                return match
            ready, _, _ = select.select([self.master], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                return None
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO: the other side is closed
                chunk = b""
            if not chunk:
                return re.search(pattern, self.seen)
            self.seen += chunk.decode(errors="replace")

    def wait(self):
        self.read_until(r"(?!)")
        _, status = os.waitpid(self.pid, 0)
        self.status = status
        return os.waitstatus_to_exitcode(status)

    def close(self):
        os.close(self.master)
        if self.status is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)


@pytest.fixture
def terminal():
    started = []

    def start(*arguments):
        started.append(Terminal(arguments))
        return started[-1]

    yield start
    for each in started:
        each.close()


def test_in_a_terminal_a_spinner_shows_while_the_agent_is_silent(use_agent, terminal, tmp_path):
    gate = tmp_path / "gate"
    use_agent(f"""
        import json, os, time
        print(json.dumps({{"type": "turn.started"}}), flush=True)
        while not os.path.exists({str(gate)!r}):
            time.sleep(0.01)
        print(json.dumps({{"type": "turn.result", "result": "done"}}), flush=True)
        """)
    shown = terminal("Say hello")
    assert shown.read_until(r"turn\.started"), shown.seen
    assert shown.read_until(r"[|/\\-] +\d+\.\ds  waiting"), shown.seen
    gate.touch()
    assert shown.read_until(r"result: \"done\""), shown.seen
    assert shown.wait() == 0
    after_spinner = shown.seen.split("waiting")[-1]
    assert "\r\x1b[K" in after_spinner  # the spinner's line was cleared before the next event
    assert re.search(r"\d+\.\d\ds  turn\.result", after_spinner)


def test_ctrl_c_stops_the_agents_group_and_exits_130(use_agent, terminal):
    use_agent(SLEEPING_AGENT)
    shown = terminal("Say hello")
    started = shown.read_until(r'started  \{"pgid": (\d+)\}')
    assert started, shown.seen
    pgid = int(started.group(1))
    try:
        os.write(shown.master, b"\x03")
        assert shown.wait() == 130
        assert "vurda: interrupted; the agent was stopped" in shown.seen
        assert_group_gone(pgid)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pgid, signal.SIGKILL)


def test_in_a_terminal_a_failure_exits_1_with_its_message(use_agent, terminal):
    use_agent(FAILING_AGENT)
    shown = terminal("Say hello")
    assert shown.wait() == 1
    assert "out of credit" in shown.seen
    assert "vurda: codex exited with exit status: 3" in shown.seen
