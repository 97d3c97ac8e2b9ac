"""`python -m vurda`: the terminal view, through a pipe and in a pseudo-terminal."""

import contextlib
import fcntl
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unicodedata

import pytest
from conftest import assert_group_gone

from vurda.cassette import REPLAY_MISS_STATUS, Cassette, interactions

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


def run_cli(*arguments, **options):
    return subprocess.run(
        [sys.executable, "-m", "vurda", *arguments],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
        **options,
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
    """`python -m vurda` in a pseudo-terminal of its own, as a person would start it
    (or `command` there instead), `columns` wide."""

    def __init__(self, arguments, command=(sys.executable, "-m", "vurda"), columns=None):
        pty = pytest.importorskip("pty")
        try:
            self.pid, self.master = pty.fork()
        except OSError as error:
            pytest.skip(f"no pseudo-terminal: {error}")
        if self.pid == 0:
            try:
                if columns is not None:
                    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
                # A runner started in the background by a script ignores SIGINT, which the
                # view would inherit: a terminal's default instead.
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.execv(command[0], [*command, *arguments])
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

    def type(self, keys):
        os.write(self.master, keys)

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

    def start(*arguments, **options):
        started.append(Terminal(arguments, **options))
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


# What the agent is, for the tests of a closed output: one event with its group, then
# silence, or events as fast as it can write them.
QUIET_AFTER_ONE = SLEEPING_AGENT
TALKING_ON = """
import json, os
print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
while True:
    print(json.dumps({"type": "more", "text": "x" * 100}), flush=True)
"""


@pytest.mark.parametrize("agent", [QUIET_AFTER_ONE, TALKING_ON], ids=["quiet-after-one", "talking-on"])
def test_a_closed_output_ends_quietly_with_141_and_stops_the_agent_at_once(use_agent, agent):
    use_agent(agent)
    view = subprocess.Popen(
        [sys.executable, "-m", "vurda", "Say hello"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    pgid = None
    try:
        pgid = int(re.search(rb'"pgid": (\d+)', view.stdout.readline()).group(1))
        view.stdout.close()  # as `| head -1` does
        _, errors = view.communicate(timeout=30)  # the agent would sleep for 60
        assert view.returncode == 141
        assert errors == b""
        assert_group_gone(pgid)
    finally:
        view.kill()
        view.wait()
        view.stderr.close()
        if pgid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pgid, signal.SIGKILL)


ESCAPE_ON_STDERR = r"""
import json, os, sys, time
print(json.dumps({"type": "turn.started"}), flush=True)
while not os.path.exists(sys.argv[-1]):
    time.sleep(0.01)
sys.stderr.write("\x1b]0;pwned\x07 low on credit\n")
sys.stderr.flush()
print(json.dumps({"type": "turn.result", "result": "done"}), flush=True)
"""
ESCAPE_SHOWN = r"\x1b]0;pwned\x07 low on credit"


def test_in_a_terminal_the_agents_standard_error_is_shown_escaped_above_the_spinner(use_agent, terminal, tmp_path):
    gate = tmp_path / "gate"
    use_agent(ESCAPE_ON_STDERR)
    shown = terminal(str(gate))
    assert shown.read_until(r"[|/\\-] +\d+\.\ds  waiting"), shown.seen
    gate.touch()
    assert shown.wait() == 0
    assert "\x1b]" not in shown.seen  # nothing the agent wrote reaches the terminal raw
    assert f"\r\x1b[K{ESCAPE_SHOWN}\r\n" in shown.seen  # a line of its own, the spinner's line cleared first


@pytest.mark.parametrize(
    ("arguments", "shown"),
    [([], ESCAPE_SHOWN + "\n"), (["--stderr", "inherit"], "\x1b]0;pwned\x07 low on credit\n")],
    ids=["shown-by-default", "raw-when-inherited"],
)
def test_through_a_pipe_the_agents_standard_error_is_escaped_unless_inherited(use_agent, tmp_path, arguments, shown):
    gate = tmp_path / "gate"
    gate.touch()
    use_agent(ESCAPE_ON_STDERR)
    done = run_cli(*arguments, str(gate))
    assert done.returncode == 0
    assert done.stderr == shown


NOT_ASCII = "h\u00e9llo \u2713 \u6f22\u5b57"
NOT_ASCII_AGENT = f"""
import json
print(json.dumps({{"type": "item.completed", "item": {{"type": "agent_message", "text": {NOT_ASCII!r}}}}}), flush=True)
print(json.dumps({{"type": "turn.result", "result": {NOT_ASCII!r}}}), flush=True)
"""


@pytest.mark.parametrize(
    ("encoding", "shown"),
    [("latin-1", "h\u00e9llo \\u2713 \\u6f22\\u5b57"), ("ascii", "h\\xe9llo \\u2713 \\u6f22\\u5b57")],
)
def test_an_output_that_is_not_utf8_shows_backslash_escapes(use_agent, encoding, shown):
    use_agent(NOT_ASCII_AGENT)
    done = run_cli("Say hello", env=dict(os.environ, PYTHONIOENCODING=encoding), encoding=encoding)
    assert done.returncode == 0, done.stderr
    assert [re.sub(r"^ *\d+\.\d\ds  ", "", line) for line in done.stdout.splitlines()] == [
        f"item.completed  agent_message: {shown}",
        f'turn.result  {{"result": "{shown}"}}',
        f'result: "{shown}"',
    ]


@pytest.mark.parametrize("encoding", ["latin-1", "ascii"])
def test_json_on_an_output_that_is_not_utf8_is_ascii(use_agent, encoding):
    use_agent(NOT_ASCII_AGENT)
    done = subprocess.run(
        [sys.executable, "-m", "vurda", "--json", "Say hello"],
        capture_output=True,
        env=dict(os.environ, PYTHONIOENCODING=encoding),
        timeout=HANG_GUARD,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.isascii()
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"type": "item.completed", "item": {"type": "agent_message", "text": NOT_ASCII}},
        {"type": "turn.result", "result": NOT_ASCII},
    ]


STUBBORN_AGENT = """
import json, os, signal, subprocess, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
subprocess.Popen(["sleep", "60"])  # inherits the ignored signals
print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
time.sleep(60)
"""


def test_a_slow_stop_says_so_and_a_second_ctrl_c_kills_at_once(use_agent, terminal):
    use_agent(STUBBORN_AGENT)
    shown = terminal("--grace", "30", "Say hello")
    started = shown.read_until(r'started  \{"pgid": (\d+)\}')
    assert started, shown.seen
    pgid = int(started.group(1))
    try:
        shown.type(b"\x03")
        assert shown.read_until(r"stopping: \d+\.\ds of 30s before SIGKILL"), shown.seen
        assert shown.read_until(r"stopping: [1-9]\d*\.\ds of 30s"), shown.seen  # it counts
        assert "vurda: stopping the agent (SIGTERM; SIGKILL in 30s, Ctrl-C: now)" in shown.seen
        second = time.monotonic()
        shown.type(b"\x03")
        assert shown.wait() == 130
        assert time.monotonic() - second < 20  # well before the grace of 30 s was over
        assert "vurda: SIGKILL sent to the agent's group" in shown.seen
        assert "vurda: interrupted; the agent was stopped" in shown.seen
        assert_group_gone(pgid)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pgid, signal.SIGKILL)


# As a shell with job control runs a command: in a process group of its own, in the terminal's
# foreground; a stopped command is reported, then continued in the foreground ("fg") once a line
# is typed.
JOB_SHELL = """
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
try:
    os.setpgid(job, job)  # both sides, as shells do: whichever comes first
except PermissionError:  # the job has run exec already, in its group
    pass
os.tcsetpgrp(0, job)
while True:
    _, status = os.waitpid(job, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        print("[shell] exit", os.waitstatus_to_exitcode(status), flush=True)
        break
    os.tcsetpgrp(0, os.getpgrp())
    print("[shell] stopped", flush=True)
    sys.stdin.readline()
    os.tcsetpgrp(0, job)
    os.killpg(job, signal.SIGCONT)
    print("[shell] continued", flush=True)
"""


def test_ctrl_z_stops_the_agents_group_with_the_view_and_fg_continues_both(use_agent, terminal, tmp_path):
    gate, counter = tmp_path / "gate", tmp_path / "counter"
    use_agent(f"""
        import json, os, subprocess, time
        print(json.dumps({{"type": "started"}}), flush=True)
        ticks = 0
        while not os.path.exists({str(gate)!r}):
            ticks += 1
            with open({str(counter)!r} + ".new", "w") as new:
                new.write(str(ticks))
            os.replace({str(counter)!r} + ".new", {str(counter)!r})
            time.sleep(0.01)
        print(json.dumps({{"type": "turn.result", "result": ticks}}), flush=True)
        """)
    shell = tmp_path / "shell.py"
    shell.write_text(JOB_SHELL)

    def ticks():
        return int(counter.read_text())

    shown = terminal("-m", "vurda", "Say hello", command=(sys.executable, str(shell)))
    assert shown.read_until(r"started"), shown.seen
    deadline = time.monotonic() + HANG_GUARD
    while not counter.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    shown.type(b"\x1a")
    assert shown.read_until(r"\[shell\] stopped"), shown.seen
    time.sleep(0.2)  # slack only: the agent's group was sent SIGSTOP before the view stopped
    stopped_at = ticks()
    time.sleep(0.5)
    assert ticks() == stopped_at  # the agent's group is stopped too
    shown.type(b"fg\n")
    assert shown.read_until(r"\[shell\] continued"), shown.seen
    while ticks() == stopped_at and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ticks() > stopped_at  # and goes on with it
    gate.touch()
    assert shown.read_until(r"\[shell\] exit 0"), shown.seen
    assert shown.wait() == 0


def columns(text):
    """The columns a terminal gives `text`: wide characters two, combining ones none."""
    return sum(
        0 if unicodedata.combining(char) else 2 if unicodedata.east_asian_width(char) in "WF" else 1 for char in text
    )


WIDE = "\u6f22\u5b57" * 60 + " e\u0301" * 10  # 240 columns of CJK, then combining accents
WIDE_MESSAGE = {"type": "item.completed", "item": {"type": "agent_message", "text": WIDE}}


@pytest.mark.parametrize("width", [5, 12, 17, 40, 80])
def test_in_a_terminal_every_row_fits_its_width(use_agent, terminal, tmp_path, width):
    gate = tmp_path / "gate"
    use_agent(f"""
        import json, os, time
        print(json.dumps({WIDE_MESSAGE!r}), flush=True)
        while not os.path.exists({str(gate)!r}):
            time.sleep(0.01)
        print(json.dumps({{"type": "turn.result", "result": {WIDE!r}}}), flush=True)
        """)
    shown = terminal("Say hello", columns=width)
    assert shown.read_until(r"(\r\x1b\[K[^\r]+){3}"), shown.seen  # three frames of the spinner
    gate.touch()
    assert shown.wait() == 0
    # Each piece after a carriage return starts at the first column: none may reach the last,
    # where the terminal would wrap and leave a row behind.
    pieces = [piece.replace("\x1b[K", "") for row in shown.seen.split("\n") for piece in row.split("\r")]
    assert max(columns(piece) for piece in pieces) <= width - 1
    if width >= 40:  # room for some of the result: as much of it as fits
        cut = re.search(r'\n( *\d+\.\d\ds  result: "(\u6f22\u5b57)+\u6f22?\.\.\.)\r\n', shown.seen)
        assert cut, shown.seen
        assert columns(cut.group(1)) >= width - 2


def test_version(use_agent):
    import vurda

    done = run_cli("--version")
    assert (done.returncode, done.stdout) == (0, f"vurda {vurda.__version__}\n")


@pytest.mark.parametrize(
    ("arguments", "given"),
    [
        (["-"], {"input": "Say\nhello\n\n"}),
        (["--prompt-file", "PROMPT_FILE"], {}),
        (["--prompt-file", "-"], {"input": "Say\nhello\r\n"}),
    ],
    ids=["stdin", "file", "file-stdin"],
)
def test_the_prompt_from_standard_input_or_a_file(use_agent, recording, tmp_path, arguments, given):
    prompt_file = tmp_path / "prompt.txt"
    prompt_file.write_bytes(b"Say\nhello\n")
    use_agent(recording.body('print(\'{"type": "turn.result", "result": 1}\')'))
    done = run_cli(*(str(prompt_file) if word == "PROMPT_FILE" else word for word in arguments), **given)
    assert done.returncode == 0, done.stderr
    assert [start["args"][-1] for start in recording.starts()] == ["Say\nhello"]


def test_agent_arguments_after_the_double_dash_and_the_working_directory(use_agent, recording, tmp_path):
    use_agent(recording.body('print(\'{"type": "turn.result", "result": 1}\')'))
    done = run_cli("--cwd", str(tmp_path), "Say hello", "--", "--model", "x", "--")
    assert done.returncode == 0, done.stderr
    [start] = recording.starts()
    assert start["args"] == ["--json-events", "--json-result", "--model", "x", "--", "Say hello"]
    assert os.path.samefile(start["cwd"], tmp_path)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ([], "give the prompt once"),
        (["Say hello", "--prompt-file", "PROMPT_FILE"], "give the prompt once"),
        (["--prompt-file", "MISSING"], "cannot read the prompt from MISSING"),
        (["--prompt-file", "NOT_UTF8"], "cannot read the prompt from NOT_UTF8"),
        (["--grace", "-1", "Say hello"], "--grace: must be zero or more: '-1'"),
        (["--grace", "nan", "Say hello"], "--grace: must be zero or more: 'nan'"),
        (["--unknown", "Say hello"], "unrecognized arguments: --unknown"),
        (["--timing", "recorded", "Say hello"], "--timing is for --replay"),
        (["--replay", "CASSETTE", "--timing", "0", "Say hello"], "--timing: not recorded, none or a positive factor"),
        (["--replay", "CASSETTE", "--record", "CASSETTE", "Say hello"], "it takes no --record"),
        (["--replay", "CASSETTE", "--executable", "codex", "Say hello"], "it takes no --executable"),
        (["--replay", "MISSING"], "cannot read the cassette MISSING"),
        (["--replay", "EMPTY_CASSETTE"], "holds no complete interaction"),
        (["--replay", "CASSETTE", "--", "--model", "x"], "give the prompt with them"),
    ],
    ids=[
        "no-prompt",
        "two-prompts",
        "missing-file",
        "not-utf8-file",
        "negative-grace",
        "nan-grace",
        "unknown",
        "timing-without-replay",
        "zero-timing",
        "replay-and-record",
        "replay-and-executable",
        "missing-cassette",
        "empty-cassette",
        "recorded-arguments-and-others",
    ],
)
def test_usage_errors_exit_2_and_start_nothing(use_agent, recording, tmp_path, arguments, message):
    names = {
        "PROMPT_FILE": tmp_path / "prompt.txt",
        "MISSING": tmp_path / "missing.txt",
        "NOT_UTF8": tmp_path / "latin1.txt",
        "CASSETTE": tmp_path / "hello.jsonl",
        "EMPTY_CASSETTE": tmp_path / "empty.jsonl",
    }
    Cassette(names["CASSETTE"]).add("Say hello", result=1)
    Cassette(names["EMPTY_CASSETTE"])
    names["PROMPT_FILE"].write_text("Say hello")
    names["NOT_UTF8"].write_bytes(b"h\xe9llo")
    use_agent(recording.body())
    done = run_cli(*(str(names.get(word, word)) for word in arguments))
    for name, path in names.items():
        message = message.replace(name, str(path))
    assert done.returncode == 2
    assert message in done.stderr
    assert recording.starts() == []


def test_executable_names_the_agent_to_start(make_agent, recording):
    agent = make_agent(recording.body('print(\'{"type": "turn.result", "result": 1}\')'), name="other-agent")
    done = run_cli("--executable", str(agent), "Say hello")  # no VURDA_BIN: "codex" is not here
    assert done.returncode == 0, done.stderr
    assert [start["args"][-1] for start in recording.starts()] == ["Say hello"]


def shown_without_times(text):
    """The view's lines with their times left out: those of a replay at once are not the live run's."""
    return re.sub(r"^ *\d+\.\d\ds  ", "", text, flags=re.MULTILINE)


# A run's output seen through the view, its standard error captured so that it is recorded too.
RECORDED_AGENTS = {
    "talking": TALKING_AGENT,
    "failing": FAILING_AGENT,
    "not-json": r"""
import sys
sys.stdout.buffer.write(b'not json \xff\x1b[2J\n{"type": "turn.result", "result": [1, 2]}')
print("a warning", file=sys.stderr)
""",
}


@pytest.mark.parametrize("view", [[], ["--json"]], ids=["view", "json"])
@pytest.mark.parametrize("name", list(RECORDED_AGENTS))
def test_a_run_recorded_with_record_replays_as_it_was_shown(use_agent, monkeypatch, tmp_path, name, view):
    use_agent(RECORDED_AGENTS[name])
    cassette = tmp_path / "run.jsonl"
    live = run_cli(*view, "--stderr", "capture", "--record", str(cassette), "Say hello", "--", "--model", "x", "--")
    monkeypatch.delenv("VURDA_BIN")  # the replay needs no agent
    [recorded] = interactions(cassette)
    assert recorded.args == ["--json-events", "--json-result", "--model", "x", "--", "Say hello"]
    assert recorded.complete
    # The prompt and the agent arguments given again, or taken from the cassette's first interaction.
    for prompt in (["Say hello", "--", "--model", "x", "--"], []):
        replayed = run_cli(*view, "--stderr", "capture", "--replay", str(cassette), *prompt)
        assert replayed.returncode == live.returncode, replayed.stderr
        assert shown_without_times(replayed.stdout) == shown_without_times(live.stdout)
        assert replayed.stderr == live.stderr


def test_replay_of_a_first_interaction_without_json_result_leaves_it_out(tmp_path):
    cassette = tmp_path / "plain.jsonl"
    Cassette(cassette).add("Say hello", json_result=False, events=[{"type": "turn.started"}], result={"r": 1})
    replayed = run_cli("--json", "--replay", str(cassette))
    assert replayed.returncode == 0, replayed.stderr  # a miss would be the replay's status 86
    assert [json.loads(line)["type"] for line in replayed.stdout.splitlines()] == ["turn.started", "turn.result"]


def test_a_replay_that_misses_fails_with_the_replays_message(tmp_path):
    cassette = tmp_path / "hello.jsonl"
    Cassette(cassette).add("Say hello", result=1)
    replayed = run_cli("--replay", str(cassette), "Say hullo")
    assert replayed.returncode == 1
    assert f"no interaction in the cassette {cassette} matches" in replayed.stderr
    assert f"codex exited with exit status: {REPLAY_MISS_STATUS}" in replayed.stderr


def event_seconds(text):
    return [float(seconds) for seconds in re.findall(r"^ *(\d+\.\d\d)s  item", text, flags=re.MULTILINE)]


@pytest.mark.parametrize(
    ("timing", "at_least", "below"),
    [
        ([], 0.0, 1.5),
        (["--timing", "none"], 0.0, 1.5),
        (["--timing", "0.5"], 0.75, None),
        (["--timing", "recorded"], 1.5, None),
    ],
    ids=["default", "none", "scaled", "recorded"],
)
def test_replay_shows_at_once_or_with_the_recorded_timing(tmp_path, monkeypatch, timing, at_least, below):
    cassette = tmp_path / "slow.jsonl"
    events = [{"type": "item.completed", "item": {"type": "agent_message", "text": "late"}}]
    Cassette(cassette).add("Say hello", events=events, result=1, delay=[1.5, 0.0])
    monkeypatch.setenv("VURDA_REPLAY_TIMING", "recorded")  # the option decides, not the environment
    replayed = run_cli("--replay", str(cassette), *timing)
    assert replayed.returncode == 0, replayed.stderr
    [seconds] = event_seconds(replayed.stdout)
    assert seconds >= at_least
    if below is not None:
        assert seconds < below  # generous: at once is some milliseconds


def test_in_a_terminal_a_replay_with_its_timing_shows_the_spinner_between_events(terminal, tmp_path):
    cassette = tmp_path / "slow.jsonl"
    Cassette(cassette).add("Say hello", events=[{"type": "turn.started"}], result="done", delay=[0.0, 1.0])
    shown = terminal("--replay", str(cassette), "--timing", "recorded")
    assert shown.read_until(r"turn\.started"), shown.seen
    assert shown.read_until(r"[|/\\-] +\d+\.\ds  waiting"), shown.seen
    assert shown.read_until(r"result: \"done\""), shown.seen
    assert shown.wait() == 0


def test_a_grandchild_holding_the_agents_standard_error_does_not_hold_the_view(use_agent):
    use_agent("""
        import json, subprocess, sys
        sys.stderr.write("before the end\\n")
        sys.stderr.flush()
        keeper = subprocess.Popen(["sleep", "90"], stdout=subprocess.DEVNULL)  # keeps the standard error
        print(json.dumps({"type": "turn.result", "result": keeper.pid}), flush=True)
        """)
    done = run_cli("Say hello")
    grandchild = int(json.loads(done.stdout.splitlines()[-1].split("result: ")[1]))
    with contextlib.suppress(ProcessLookupError):
        os.kill(grandchild, signal.SIGKILL)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "before the end\n"
