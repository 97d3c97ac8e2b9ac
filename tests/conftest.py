"""Fixtures shared by the tests: fake agents, a clean environment, leak checks.

The real agent is never installed; every test that needs one writes a tiny
fake into its own temporary folder.
"""

import json
import math
import os
import resource
import signal
import sys
import textwrap
import time

import pytest

AGENT_VARIABLES = (
    "VURDA_BIN",
    "VURDA_FAKE_RESULT",
    "VURDA_SKIP_AUTH",
    # The cassettes' stand-ins.
    "VURDA_CASSETTE",
    "VURDA_RECORD_BIN",
    "VURDA_RECORD_MODE",
    "VURDA_REDACT",
    "VURDA_REPLAY_STATE",
    "VURDA_REPLAY_TIMING",
)


def pytest_configure(config):
    # pytest-xdist's mark, known also where the tests run without it.
    config.addinivalue_line("markers", "xdist_group(name): the tests of one group run on one worker")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """No test sees the caller's VURDA_* settings, nor leaks its own."""
    for name in AGENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def agent_dir(tmp_path):
    """The folder fake agents are written into (not on PATH by itself)."""
    directory = tmp_path / "bin"
    directory.mkdir()
    return directory


@pytest.fixture
def make_agent(agent_dir):
    """make_agent(body, name="codex") -> Path of a new executable fake agent.

    `body` is Python run by the interpreter running the tests, unless it
    starts with "#!", in which case it is the whole script (e.g. "#!/bin/sh").
    `name` may be bytes, for names that are not UTF-8.
    """

    def make(body, name="codex"):
        text = textwrap.dedent(body).lstrip("\n")
        if not text.startswith("#!"):
            text = f"#!{sys.executable}\n{text}"
        path = agent_dir / os.fsdecode(name)
        path.write_text(text)
        path.chmod(0o755)
        return path

    return make


@pytest.fixture
def use_agent(make_agent, monkeypatch):
    """use_agent(body, name="codex") -> Path: make_agent, then VURDA_BIN points at it."""

    def use(body, name="codex"):
        path = make_agent(body, name)
        monkeypatch.setenv("VURDA_BIN", str(path))
        return path

    return use


class Recording:
    """A log that a recording agent appends one JSON line to per start."""

    def __init__(self, path):
        self.path = path

    def body(self, then=""):
        """Python for an agent that records its start, then runs `then`.

        Each record holds the arguments after argv[0] (a script cannot see its
        own argv[0]: the kernel replaces it with the script's path), what the
        agent read from standard input, its working directory and environment.
        """
        return (
            "import json, os, sys\n"
            "record = {'args': sys.argv[1:], 'stdin': sys.stdin.buffer.read().hex(),\n"
            "          'cwd': os.getcwd(), 'env': dict(os.environ)}\n"
            f"with open({str(self.path)!r}, 'a') as log:\n"
            "    log.write(json.dumps(record) + '\\n')\n"
        ) + textwrap.dedent(then)

    def starts(self):
        """One record per start of the agent, oldest first; [] if it never ran."""
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text().splitlines()]


@pytest.fixture
def recording(tmp_path):
    return Recording(tmp_path / "starts.jsonl")


def open_descriptors():
    """Every open descriptor of this process, with the identity of its file."""
    limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 4096)
    found = {}
    for fd in range(limit):
        try:
            status = os.fstat(fd)
        except OSError:
            continue
        found[fd] = (status.st_dev, status.st_ino)
    return found


def assert_no_children():
    """This process has no child left, neither running nor a zombie."""
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def wait_for_no_children(slack=5.0):
    """Until this process has no child left, reaping none: the background
    stopper reaps a collected stream's agent after its grace. A hang guard only."""
    deadline = time.monotonic() + slack
    while time.monotonic() < deadline:
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        time.sleep(0.01)


@pytest.fixture(scope="session")
def keeper_started(tmp_path_factory):
    """The first stream of a process starts its keeper, whose socket stays
    open for the life of the process, and its first stop the stopper, whose
    wake pipe stays too: both started here, once, so that no leak check
    counts them."""
    import vurda

    agent = tmp_path_factory.mktemp("keeper") / "codex"
    agent.write_text('#!/bin/sh\necho \'{"type":"turn.result","result":1}\'\n')
    agent.chmod(0o755)
    saved = os.environ.get("VURDA_BIN")
    os.environ["VURDA_BIN"] = str(agent)
    try:
        with vurda.stream("start the keeper") as started:
            list(started)
        vurda.stream("start the stopper", args=["--stopped-at-once"]).close()
    finally:
        if saved is None:
            del os.environ["VURDA_BIN"]
        else:
            os.environ["VURDA_BIN"] = saved


@pytest.fixture
def leak_checked(keeper_started):
    """leak_checked(function, *args, **kwargs): call it, returning or raising
    as it does, and fail if it left a descriptor open (or closed one it did not
    own) or left a child process behind."""

    def call(function, *args, **kwargs):
        before = open_descriptors()
        try:
            return function(*args, **kwargs)
        finally:
            assert open_descriptors() == before
            assert_no_children()

    return call


@pytest.fixture
def restore_signal():
    """restore_signal(signum, handler): install `handler`; the old one, and no interval timer, afterwards."""
    saved = []

    def install(signum, handler):
        saved.append((signum, signal.signal(signum, handler)))

    yield install
    signal.setitimer(signal.ITIMER_REAL, 0)
    for signum, handler in reversed(saved):
        signal.signal(signum, handler)


def live_group_members(pgid):
    """Processes of the group `pgid` that are not zombies: a killed grandchild
    stays a zombie until its new parent reaps it, which not every init does.
    Without /proc: the group itself, while os.killpg finds it."""
    if os.path.isdir("/proc/self"):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    fields = stat.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != b"Z":
                found.append(int(entry))
        return found
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return []
    return [pgid]


def assert_group_gone(pgid, slack=3.0):
    """No live process is left in the group `pgid`, within `slack` seconds."""
    deadline = time.monotonic() + slack
    while live_group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert live_group_members(pgid) == []


def assert_same(actual, expected):
    """Equal, and also of the same types throughout (int is not float, True
    is not 1), with dict keys in the same order and zeros of the same sign."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected), (actual, expected)
        for got, want in zip(actual, expected):
            assert_same(got, want)
    elif isinstance(expected, float):
        assert actual == expected
        assert math.copysign(1.0, actual) == math.copysign(1.0, expected)
    else:
        assert actual == expected


def gated_agent(gate, last_line):
    """Python for an agent that prints {"type":"first"}, waits until the file
    `gate` exists, then prints `last_line`."""
    return f"""
        import os, time
        print('{{"type":"first"}}', flush=True)
        while not os.path.exists({str(gate)!r}):
            time.sleep(0.01)
        print({last_line!r}, flush=True)
        """
