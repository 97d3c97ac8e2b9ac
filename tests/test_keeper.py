"""The keeper: a program of the package's own that stops a host's agents
once the host has died.

Each test runs a host process of its own, which starts streams and says what
the test needs (its agents' groups, its keeper); the test then kills the
host, or the keeper, and watches. Every agent started here carries a token of
the test in its command line, so that whatever is left of it can be found.
"""

import contextlib
import json
import os
import random
import resource
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import assert_group_gone, live_group_members
from test_orphans import SILENT_AGENT

import vurda

linux_only = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")


# A host that starts one stream per line of its standard input (a line
# "kill" SIGKILLs it), and prints each agent's group and its own keeper.
HOST = """
import json, os, sys
import vurda

def keepers():
    found = []
    wanted = b"vurda-keeper\\0keep\\0%d\\0" % os.getpid()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                if line.read() == wanted:
                    found.append(int(entry))
        except OSError:
            pass
    return found

streams = []
for order in sys.stdin:
    if order.strip() == "kill":
        os.kill(os.getpid(), 9)
    agent = vurda.stream("stay silent", grace=0.5)
    streams.append(agent)
    pgid = next(agent)["pgid"]
    print(json.dumps({"pgid": pgid, "keepers": keepers()}), flush=True)
"""


def live_with(token):
    """Processes, not zombies, whose command line holds `token`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                command = line.read()
            with open(f"/proc/{entry}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if token.encode() in command and state != b"Z":
            found.append(int(entry))
    return found


def wait_until(condition, slack=10.0):
    """Whether `condition()` came true within `slack` seconds: a hang guard only."""
    deadline = time.monotonic() + slack
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Host:
    """A host process running HOST, that is killed if the test leaves early."""

    def __init__(self, tmp_path):
        script = tmp_path / "host.py"
        script.write_text(HOST)
        self.process = subprocess.Popen(
            [sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.groups = []

    def start_stream(self):
        """Starts a stream; its agent's group and the host's keepers then."""
        self.process.stdin.write("start\n")
        self.process.stdin.flush()
        said = json.loads(self.process.stdout.readline())
        self.groups.append(said["pgid"])
        return said["pgid"], said["keepers"]

    def kill(self):
        self.process.kill()
        self.process.wait()

    def close(self):
        self.kill()
        self.process.stdin.close()
        self.process.stdout.close()
        for pgid in self.groups:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pgid, signal.SIGKILL)


@pytest.fixture
def host(use_agent, tmp_path):
    use_agent(SILENT_AGENT)
    started = Host(tmp_path)
    yield started
    started.close()


def proc_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return line.split()[1]
    raise LookupError(name)


@linux_only
def test_the_keeper_is_the_packages_program_and_no_copy_of_the_host(host):
    """Its memory is that of a small program, whatever the host's size, and
    the OOM killer sees no more in it than in the host."""
    _, keepers = host.start_stream()
    assert len(keepers) == 1
    keeper = keepers[0]
    program = Path(vurda.__file__).parent / "_keeper"
    assert os.path.realpath(f"/proc/{keeper}/exe") == os.path.realpath(program)
    assert not os.access(program.parent / "vurda-keeper", os.F_OK)
    with open(f"/proc/{keeper}/oom_score") as keeper_score, open(f"/proc/{host.process.pid}/oom_score") as host_score:
        assert int(keeper_score.read()) <= int(host_score.read())
    # Not the host's child: the host's own waits for any child never see it.
    assert int(proc_field(keeper, "PPid")) != host.process.pid


@linux_only
def test_a_killed_keeper_is_replaced_at_once_and_the_new_one_keeps_every_group(host):
    first_group, keepers = host.start_stream()
    os.kill(keepers[0], signal.SIGKILL)
    replaced = []

    def new_keeper():
        replaced[:] = [pid for pid in live_with(f"keep\0{host.process.pid}\0") if pid != keepers[0]]
        return bool(replaced)

    assert wait_until(new_keeper)
    # The next start is kept as well, by the same new keeper.
    second_group, later = host.start_stream()
    assert later == replaced
    host.kill()
    assert_group_gone(first_group, slack=10.0)
    assert_group_gone(second_group, slack=10.0)


@linux_only
def test_a_failing_poll_does_not_make_the_keeper_stop_agents_while_the_host_lives(host):
    pgid, keepers = host.start_stream()
    # With room for one descriptor, its poll of the host's socket and death fails (EINVAL).
    resource.prlimit(keepers[0], resource.RLIMIT_NOFILE, (1, 1))
    time.sleep(0.5)
    assert live_group_members(pgid)
    host.kill()
    assert_group_gone(pgid, slack=10.0)


BURST_HOST = """
import os, random, sys, threading, time
import vurda

how = sys.argv[1]
count = 50
killer = threading.Timer(random.uniform(0, float(sys.argv[2])), lambda: os.kill(os.getpid(), 9))

def start(n):
    agents = []
    for _ in range(n):
        agents.append(vurda.stream("stay silent", grace=0.5))
    return agents

print("go", flush=True)
killer.start()
if how == "thread":
    kept = start(count)
elif how == "threads":
    threads = [threading.Thread(target=start, args=(count // 8 + 1,)) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
else:
    import asyncio

    async def main():
        agents = [vurda.astream("stay silent", grace=0.5) for _ in range(count)]
        await asyncio.gather(*(agent.__anext__() for agent in agents), return_exceptions=True)

    asyncio.run(main())
time.sleep(60)
"""


@linux_only
@pytest.mark.parametrize("how", ["thread", "threads", "astreams"])
def test_a_host_killed_during_a_burst_of_starts_leaves_no_agent(make_agent, monkeypatch, tmp_path, how):
    """No window: an agent runs only once the keeper holds its group."""
    token = f"burst-{os.getpid()}-{random.getrandbits(32)}"
    agent = make_agent(f"#!/bin/sh\n# {token}\nsleep 60 &\nwhile :; do sleep 0.05; done\n", name=token)
    monkeypatch.setenv("VURDA_BIN", str(agent))
    script = tmp_path / "burst.py"
    script.write_text(BURST_HOST)
    burst = subprocess.Popen([sys.executable, str(script), how, "0.03"], stdout=subprocess.PIPE, text=True)
    try:
        assert burst.stdout.readline() == "go\n"
        burst.wait(timeout=60)
        assert burst.returncode == -signal.SIGKILL
        assert wait_until(lambda: not live_with(token)), live_with(token)
    finally:
        burst.kill()
        burst.wait()
        burst.stdout.close()
        for pid in live_with(token):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


SOCKET_HOST = """
import json, os, socket, sys
import vurda

def descriptors():
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(fd))
        except OSError:
            continue  # the listing's own
        found.add(int(fd))
    return found

before = descriptors()
first = vurda.stream("stay silent", grace=0.5)
first_pgid = next(first)["pgid"]
theirs = sorted(descriptors() - before)
# The host closes vurda's socket, as os.closerange would, and a socket of its
# own takes the number.
for fd in theirs:
    os.close(fd)
mine, peer = socket.socketpair()
numbers = []
for fd in theirs:
    os.dup2(mine.fileno(), fd)
    numbers.append(fd)
identity = [(os.fstat(fd).st_dev, os.fstat(fd).st_ino) for fd in numbers]
second = vurda.stream("stay silent", grace=0.5)
second_pgid = next(second)["pgid"]
peer.setblocking(False)
try:
    written = peer.recv(4096)
except BlockingIOError:
    written = b""
still = [(os.fstat(fd).st_dev, os.fstat(fd).st_ino) for fd in numbers]
print(json.dumps({"pgids": [first_pgid, second_pgid], "numbers": numbers, "written": written.hex(),
                  "kept_open": still == identity}), flush=True)
sys.stdin.read()
"""


@linux_only
def test_a_socket_the_host_put_at_the_keepers_number_is_neither_written_nor_closed(use_agent, tmp_path):
    use_agent(SILENT_AGENT)
    script = tmp_path / "host.py"
    script.write_text(SOCKET_HOST)
    host = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = None
    try:
        said = json.loads(host.stdout.readline())
        assert said["numbers"], "the first stream opened no descriptor that outlives it"
        assert said["written"] == ""
        assert said["kept_open"]
        # Both agents are still kept: by the first keeper and by a new one.
        host.kill()
        host.wait()
        for pgid in said["pgids"]:
            assert_group_gone(pgid, slack=10.0)
    finally:
        host.kill()
        host.wait()
        host.stdin.close()
        host.stdout.close()
        for pgid in said["pgids"] if said else []:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pgid, signal.SIGKILL)


NPROC_HOST = """
import os, resource, sys
import vurda

# Another user's, whose process count is its own: the limit binds no root.
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
uid = os.getuid()
tasks = 0
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            for task in os.listdir(f"/proc/{entry}/task"):
                if os.stat(f"/proc/{entry}/task/{task}").st_uid == uid:
                    tasks += 1
        except OSError:
            pass
# Room for one more process: the keeper, which needs two, cannot start.
resource.setrlimit(resource.RLIMIT_NPROC, (tasks + 1, tasks + 1))
try:
    with vurda.stream("hello") as agent:
        list(agent)
except RuntimeError as error:
    print(error, flush=True)
else:
    print("started", flush=True)
"""


@linux_only
@pytest.mark.skipif(os.geteuid() != 0, reason="its host becomes another user, whose process count is its own")
def test_no_keeper_under_rlimit_nproc_fails_the_start_and_says_why():
    ran = Path("/tmp") / f"vurda-nproc-ran-{os.getpid()}"
    agent = Path("/tmp") / f"vurda-nproc-agent-{os.getpid()}"
    agent.write_text(f"#!/bin/sh\ntouch {ran}\n")
    agent.chmod(0o755)
    try:
        host = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(NPROC_HOST)],
            capture_output=True,
            text=True,
            env={**os.environ, "VURDA_BIN": str(agent)},
            cwd="/",
            timeout=60,
        )
    finally:
        agent.unlink()
    started = ran.exists()
    with contextlib.suppress(FileNotFoundError):
        ran.unlink()
    if "Permission denied" in host.stdout:
        pytest.skip(f"the package cannot be run as another user: {host.stdout.strip()}")
    assert host.stdout.startswith(
        "failed to execute codex: no keeper could take the agent, to stop it should this process die: "
        "Resource temporarily unavailable (os error 11)"
    ), host.stdout + host.stderr
    assert not started
