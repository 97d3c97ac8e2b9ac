"""Ctrl-C in a real terminal stops a stream's agent, even one that ignores it.

A host script runs `vurda.stream` in a pseudo-terminal of its own (it leads its
session and is the terminal's foreground group); the test types Ctrl-C on the
terminal's master side. The agent ignores SIGINT and SIGTERM and has started a
grandchild that holds the output open. The terminal interrupts only the host:
the host must get KeyboardInterrupt within the grace period and a margin, with
the agent's whole group already stopped by then.
"""

import contextlib
import inspect
import os
import re
import select
import signal
import sys
import textwrap
import time

import pytest
from conftest import live_group_members

GRACE = 1.0
MARGIN = 4.0  # starting the interpreter is not in it: the clock starts at Ctrl-C


AGENT = """\
import json, os, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
# Inherits the ignored signals and the output.
grandchild = subprocess.Popen(["sleep", "60"])
print(json.dumps({"type": "started", "pgid": os.getpgrp(), "grandchild": grandchild.pid}), flush=True)
time.sleep(60)
"""

HOST = """\
import os, sys, time
import vurda

try:
    for event in vurda.stream("stop me", grace=GRACE):
        if event.get("type") == "started":
            pgid = event["pgid"]
            print("pgid", pgid, "grandchild", event["grandchild"], "host", os.getpgrp(), flush=True)
except KeyboardInterrupt:
    # A process sent SIGKILL a moment ago may take a moment to end.
    deadline = time.monotonic() + 1.0
    while live_group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.01)
    print("caught KeyboardInterrupt; live:", live_group_members(pgid), flush=True)
    raise
"""


def read_until(master, pattern, deadline, seen):
    """Reads the terminal into `seen` until `pattern` matches it or the host closes it."""
    while True:
        match = re.search(pattern, seen[0])
        if match:
            return match
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            return None
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the host's side is closed
            chunk = b""
        if not chunk:
            return re.search(pattern, seen[0])
        seen[0] += chunk.decode(errors="replace")


@pytest.fixture
def terminal_host(make_agent, tmp_path):
    """Starts the host in a new pseudo-terminal: (pid, master descriptor)."""
    pty = pytest.importorskip("pty")
    agent = make_agent(AGENT, name="ignoring-agent")
    host = tmp_path / "host.py"
    host.write_text(f"GRACE = {GRACE}\n" + textwrap.dedent(inspect.getsource(live_group_members)) + "\n" + HOST)
    environment = dict(os.environ, VURDA_BIN=str(agent))
    try:
        pid, master = pty.fork()
    except OSError as error:
        pytest.skip(f"no pseudo-terminal: {error}")
    if pid == 0:
        try:
            # A runner started in the background by a script ignores SIGINT, and the host would
            # inherit that and never see the Ctrl-C: the host gets a terminal's default.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execve(sys.executable, [sys.executable, str(host)], environment)
        finally:
            os._exit(127)
    try:
        yield pid, master
    finally:
        os.close(master)
        try:
            reaped, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:  # the test has reaped it
            reaped = pid
        if reaped == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def test_ctrl_c_in_a_terminal_stops_the_whole_group(terminal_host):
    pid, master = terminal_host
    seen = [""]
    started = read_until(master, r"pgid (\d+) grandchild (\d+) host (\d+)", time.monotonic() + 30, seen)
    assert started, f"the host never started its agent; it wrote: {seen[0]!r}"
    pgid, grandchild, host_group = (int(number) for number in started.groups())
    try:
        assert pgid != host_group  # the agent is in a group of its own, which the terminal does not signal
        assert grandchild in live_group_members(pgid)
        time.sleep(0.3)  # let the host go back to waiting for output

        os.write(master, b"\x03")
        typed = time.monotonic()
        caught = read_until(master, r"caught KeyboardInterrupt; live: \[(.*)\]", typed + GRACE + MARGIN, seen)
        read_until(master, r"(?!)", typed + GRACE + MARGIN, seen)  # to the end of the host's output
        _, status = os.waitpid(pid, 0)
        elapsed = time.monotonic() - typed

        assert caught, f"no KeyboardInterrupt in the host; it wrote: {seen[0]!r}"
        assert caught.group(1) == "", "the agent's group outlived the stop"
        assert "KeyboardInterrupt" in seen[0].split("caught KeyboardInterrupt")[1]  # it propagated
        assert os.WIFSIGNALED(status)
        assert os.WTERMSIG(status) == signal.SIGINT  # how Python ends on an unhandled KeyboardInterrupt
        assert GRACE * 0.9 <= elapsed <= GRACE + MARGIN
        assert live_group_members(pgid) == []
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pgid, signal.SIGKILL)
