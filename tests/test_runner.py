"""Starting the agent and collecting its output, seen through `auth()`.

`auth()` runs the agent with the single argument "login" and discards its
output, so every test here drives the runner through it. Every call goes
through `login`, which also checks that no descriptor and no child process
outlived the call, on success and failure alike.

A NUL byte cannot reach the runner from here: the argument list of `auth` is
fixed and an environment variable cannot hold one. The prompt tests cover it.
"""

import errno
import json
import os
import resource
import shutil
import signal
import sys

import pytest
from conftest import open_descriptors

import vurda

LINUX_PROC = os.path.exists("/proc/self/status")


@pytest.fixture
def login(leak_checked):
    """vurda.auth() with the leak checks around it."""
    return lambda: leak_checked(vurda.auth)


@pytest.fixture
def host_stdin_with_data():
    """While the test runs, the host's descriptor 0 is a pipe holding text, so
    an agent that inherited it instead of the null device would read that."""
    read_end, write_end = os.pipe()
    os.write(write_end, b"typed at the host\n")
    os.close(write_end)
    saved = os.dup(0)
    os.dup2(read_end, 0)
    os.close(read_end)
    yield
    os.dup2(saved, 0)
    os.close(saved)


def start_failure(error_number):
    return f"failed to execute codex: {os.strerror(error_number)} (os error {error_number})"


def killed_by(signum, core_dumped=False):
    number = int(signum)
    name = f" ({signal.Signals(number).name})" if 1 <= number <= 31 else ""
    core = " (core dumped)" if core_dumped else ""
    return f"codex exited with signal: {number}{name}{core}"


def ignored_signals_of(status_line):
    """The signal numbers in a /proc/<pid>/status "SigIgn:" (or "SigBlk:") line."""
    mask = int(status_line.split(":")[1], 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


# --- command line, working directory, environment -------------------------

# Run by a real interpreter binary started under another name (a symlink to
# it), which finds this file as its script "login" in the working directory.
# A script started through "#!" cannot see its argv[0]; a binary can.
ARGV_PROBE = """
import os, sys
if os.path.exists("/proc/self/cmdline"):
    with open("/proc/self/cmdline", "rb") as f:
        argv = f.read().split(b"\\0")[:-1]
else:
    argv = [os.fsencode(a) for a in sys.orig_argv]
with open(OUT, "w") as f:
    f.write(" ".join(a.hex() for a in argv))
"""


@pytest.mark.skipif(
    not os.path.exists("/proc/self/cmdline") and sys.version_info < (3, 10),
    reason="needs /proc or sys.orig_argv to see argv[0]",
)
@pytest.mark.parametrize(
    ("chosen", "argv0"),
    [
        (None, b"codex"),
        (b"<bin>/agent", b"<bin>/agent"),
        (b"other-agent", b"other-agent"),
        (b"tools/agent", b"tools/agent"),
        ("ag\u00ebnt".encode(), "ag\u00ebnt".encode()),
        (b"<bin>/agent\xff", b"codex"),
    ],
    ids=["unset", "absolute", "name-on-path", "relative", "non-ascii", "not-utf8"],
)
def test_argument_vector_is_program_name_then_login(chosen, argv0, agent_dir, tmp_path, monkeypatch, login):
    interpreter = os.path.realpath(sys.executable)
    work = tmp_path / "work"
    (work / "tools").mkdir(parents=True)
    for name in ("codex", "other-agent", "agent", "ag\u00ebnt", os.fsdecode(b"agent\xff")):
        os.symlink(interpreter, agent_dir / name)
    os.symlink(interpreter, work / "tools" / "agent")
    out = tmp_path / "argv"
    (work / "login").write_text(ARGV_PROBE.replace("OUT", repr(str(out))))
    monkeypatch.chdir(work)
    monkeypatch.setenv("PATH", f"{agent_dir}{os.pathsep}{os.environ['PATH']}")
    bin_dir = os.fsencode(agent_dir)
    if chosen is not None:
        monkeypatch.setitem(os.environb, b"VURDA_BIN", chosen.replace(b"<bin>", bin_dir))

    assert login() is None
    recorded = [bytes.fromhex(word) for word in out.read_text().split()]
    assert recorded == [argv0.replace(b"<bin>", bin_dir), b"login"]


def test_agent_gets_login_empty_stdin_and_the_hosts_cwd_and_environment(
    use_agent, recording, tmp_path, monkeypatch, host_stdin_with_data, login
):
    agent = use_agent(recording.body())
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VURDA_PROBE", ' spaced\tand "quoted" ')

    assert login() is None
    [start] = recording.starts()
    assert start["args"] == ["login"]
    assert start["stdin"] == ""
    assert start["cwd"] == str(tmp_path)
    assert start["env"]["VURDA_PROBE"] == ' spaced\tand "quoted" '
    assert start["env"]["VURDA_BIN"] == str(agent)


# --- descriptors and process attributes ----------------------------------

WIRING_PROBE = """
import fcntl, json, os, resource, stat
limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 4096)
open_fds = []
for fd in range(limit):
    try:
        os.fstat(fd)
    except OSError:
        continue
    open_fds.append(fd)
def describe(fd):
    st = os.fstat(fd)
    return [st.st_dev, st.st_ino, stat.S_ISFIFO(st.st_mode), fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE]
report = {"fds": open_fds, "streams": [describe(fd) for fd in (0, 1, 2)], "stdin": os.read(0, 100).hex()}
with open(OUT, "w") as f:
    json.dump(report, f)
"""


def test_agent_sees_null_stdin_a_pipe_for_stdout_the_hosts_stderr_and_nothing_else(
    use_agent, tmp_path, host_stdin_with_data, login
):
    out = tmp_path / "wiring.json"
    use_agent(WIRING_PROBE.replace("OUT", repr(str(out))))
    with open(tmp_path / "host-file", "w") as host_file:
        read_end, write_end = os.pipe()
        try:
            # Descriptors this process was itself given as inheritable pass on
            # to any child; the runner must add nothing to them.
            inherited = {fd for fd in open_descriptors() if fd > 2 and os.get_inheritable(fd)}
            assert login() is None
        finally:
            os.close(read_end)
            os.close(write_end)
        report = json.loads(out.read_text())

        assert host_file.fileno() not in report["fds"]
        assert set(report["fds"]) == {0, 1, 2} | inherited
        null = os.stat("/dev/null")
        host_stderr = os.fstat(2)
        stdin, stdout, stderr = report["streams"]
        assert stdin == [null.st_dev, null.st_ino, False, os.O_RDONLY]
        assert stdout[2:] == [True, os.O_WRONLY]
        assert stderr[:2] == [host_stderr.st_dev, host_stderr.st_ino]
        assert report["stdin"] == ""


@pytest.mark.parametrize("closed", [(0,), (1,), (0, 1)], ids=["stdin", "stdout", "both"])
def test_wiring_holds_when_the_host_has_closed_its_standard_descriptors(closed, use_agent, tmp_path, login):
    # The null device and the pipe then land on 0 or 1 themselves, so the
    # child's duplications must still clear close-on-exec and not clobber
    # each other.
    out = tmp_path / "wiring.json"
    use_agent(WIRING_PROBE.replace("OUT", repr(str(out))))
    saved = {fd: os.dup(fd) for fd in closed}
    for fd in closed:
        os.close(fd)
    try:
        assert login() is None
    finally:
        for fd, copy in saved.items():
            os.dup2(copy, fd)
            os.close(copy)
    report = json.loads(out.read_text())
    null = os.stat("/dev/null")
    stdin, stdout, _ = report["streams"]
    assert stdin == [null.st_dev, null.st_ino, False, os.O_RDONLY]
    assert stdout[2:] == [True, os.O_WRONLY]
    assert {0, 1, 2} <= set(report["fds"])


@pytest.mark.parametrize("size", [0, 5, 1 << 20], ids=["nothing", "a-line", "1MiB"])
def test_stdout_is_swallowed_and_stderr_reaches_the_hosts_fd2(size, use_agent, tmp_path, capfd, login):
    done = tmp_path / "done"
    use_agent(
        f"""
        import os, sys
        sys.stdout.buffer.write(b"o" * {size})
        sys.stdout.flush()
        os.write(2, b"to the user\\n")
        open({str(done)!r}, "w").close()
        """
    )
    assert login() is None
    assert done.exists()
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == "to the user\n"


def test_background_process_holding_stdout_is_waited_for(use_agent, tmp_path, login):
    done = tmp_path / "grandchild-done"
    use_agent(
        f"""
        import os, time
        if os.fork() == 0:
            time.sleep(0.5)
            os.write(1, b"x")
            open({str(done)!r}, "w").close()
            os._exit(0)
        """
    )
    assert login() is None
    # The marker is made just before the grandchild exits and closes the
    # pipe, long after the agent itself ended.
    assert done.exists()


def test_sigpipe_is_default_in_agent_though_ignored_by_host(make_agent, monkeypatch, tmp_path, restore_signal, login):
    status = tmp_path / "sigign"
    agent = make_agent(
        f"""#!/bin/sh
        if [ -r /proc/$$/status ]; then grep '^SigIgn:' /proc/$$/status > '{status}'; fi
        kill -PIPE $$
        exit 0
        """
    )
    monkeypatch.setenv("VURDA_BIN", str(agent))
    restore_signal(signal.SIGPIPE, signal.SIG_IGN)
    restore_signal(signal.SIGUSR1, signal.SIG_IGN)

    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == killed_by(signal.SIGPIPE)
    if LINUX_PROC:
        ignored = ignored_signals_of(status.read_text())
        assert signal.SIGPIPE not in ignored
        # Only SIGPIPE is reset; other ignored signals stay ignored.
        assert signal.SIGUSR1 in ignored


@pytest.mark.skipif(not LINUX_PROC, reason="reads the signal mask from /proc")
def test_agent_keeps_process_group_and_signal_mask(use_agent, tmp_path, login):
    out = tmp_path / "attributes.json"
    use_agent(
        f"""
        import json, os
        with open("/proc/self/status") as f:
            blocked = [line for line in f if line.startswith("SigBlk:")][0]
        with open({str(out)!r}, "w") as f:
            json.dump({{"pgrp": os.getpgrp(), "blocked": blocked}}, f)
        """
    )
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
    try:
        assert login() is None
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
    report = json.loads(out.read_text())
    assert report["pgrp"] == os.getpgrp()
    assert signal.SIGUSR2 in ignored_signals_of(report["blocked"])


# --- how the agent ended ---------------------------------------------------


@pytest.mark.parametrize("code", [1, 3, 255])
def test_nonzero_exit_code(code, use_agent, login):
    # A name other than "codex": the message names "codex" whatever ran.
    use_agent(f"import sys\nprint('discarded output')\nsys.exit({code})", name="other-agent")
    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == f"codex exited with exit status: {code}"


KILLERS = [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1]
if hasattr(signal, "SIGRTMIN"):
    KILLERS.append(signal.SIGRTMIN)  # above 31: no name part


@pytest.mark.parametrize("signum", KILLERS, ids=[f"signal-{int(s)}" for s in KILLERS])
def test_killed_by_signal(signum, use_agent, login):
    use_agent(
        f"""
        import os
        os.kill(os.getpid(), {int(signum)})
        """,
        name="other-agent",
    )
    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == killed_by(signum)


def test_segfault_reports_core_dump_as_the_kernel_does(make_agent, monkeypatch, tmp_path, login):
    cores = tmp_path / "cores"
    cores.mkdir()
    agent = make_agent(
        f"""
        import os, resource, signal
        os.chdir({str(cores)!r})
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)
        """
    )
    # Whether a core is written depends on the kernel's settings (core_pattern,
    # hard limit); ask it with a plain spawn of the same agent.
    pid = os.posix_spawn(str(agent), [str(agent)], os.environ)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status)
    assert os.WTERMSIG(status) == signal.SIGSEGV
    dumps = os.WCOREDUMP(status)
    try:
        monkeypatch.setenv("VURDA_BIN", str(agent))
        with pytest.raises(RuntimeError) as raised:
            login()
        assert str(raised.value) == killed_by(signal.SIGSEGV, core_dumped=dumps)
    finally:
        shutil.rmtree(cores)


# --- failures to start or to wait -------------------------------------------


@pytest.mark.parametrize(
    ("chosen", "search_path", "error_number"),
    [
        ("<bin>/missing", None, errno.ENOENT),
        (None, "<empty>", errno.ENOENT),
        ("<bin>/plain", None, errno.EACCES),
        (None, "<bin>", errno.EACCES),
        ("<bin>/plain/codex", None, errno.ENOTDIR),
    ],
    ids=["absent-path", "absent-on-path", "not-executable", "not-executable-on-path", "not-a-directory"],
)
def test_start_failure(chosen, search_path, error_number, agent_dir, tmp_path, monkeypatch, login):
    empty = tmp_path / "empty"
    empty.mkdir()
    for name in ("plain", "codex"):
        (agent_dir / name).write_text("#!/bin/sh\nexit 0\n")
        (agent_dir / name).chmod(0o644)

    def place(text):
        return text.replace("<bin>", str(agent_dir)).replace("<empty>", str(empty))

    if chosen is not None:
        monkeypatch.setenv("VURDA_BIN", place(chosen))
    if search_path is not None:
        monkeypatch.setenv("PATH", place(search_path))
    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == start_failure(error_number)


def test_empty_bin_is_handed_to_the_spawn(make_agent, agent_dir, monkeypatch, recording, login):
    # A "codex" that must not run: the empty name is not the default.
    make_agent(recording.body())
    monkeypatch.setenv("PATH", str(agent_dir))
    monkeypatch.setenv("VURDA_BIN", "")
    # The error this system's spawn gives for the empty name.
    try:
        pid = os.posix_spawnp("", ["codex", "login"], os.environ)
    except OSError as error:
        error_number = error.errno
    else:
        os.waitpid(pid, 0)
        pytest.fail("the spawn started something under the empty name")

    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == start_failure(error_number)
    assert recording.starts() == []


def take_every_free_descriptor(taken):
    """Opens the null device into `taken` until the descriptor limit stops it."""
    while True:
        try:
            taken.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            return


@pytest.mark.parametrize("free_slots", [0, 1], ids=["null-device", "pipe"])
def test_running_out_of_descriptors_is_a_start_failure(free_slots, use_agent, recording, login):
    use_agent(recording.body())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Room above the highest open number, so there is always something to
    # give back even when the numbers below it are all in use.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(open_descriptors()) + 3, hard))
    fillers = []
    try:
        # Take every free number below the limit, then give back as many as
        # the case leaves: none for the null device, or one, too few for a pipe.
        take_every_free_descriptor(fillers)
        for _ in range(free_slots):
            os.close(fillers.pop())
        with pytest.raises(RuntimeError) as raised:
            login()
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert str(raised.value) == start_failure(errno.EMFILE)
    assert recording.starts() == []


def test_wait_failing_with_echild_after_the_agent_ran(use_agent, recording, restore_signal, login):
    use_agent(recording.body())
    # With SIGCHLD ignored the kernel reaps children itself, so the wait for
    # the agent finds no child.
    restore_signal(signal.SIGCHLD, signal.SIG_IGN)
    with pytest.raises(RuntimeError) as raised:
        login()
    assert str(raised.value) == start_failure(errno.ECHILD)
    assert len(recording.starts()) == 1


@pytest.mark.parametrize(
    "agent_body",
    [
        # interrupts the read of the agent's output
        "time.sleep(0.3)",
        # interrupts the wait: the output is closed early
        "os.dup2(os.open(os.devnull, os.O_WRONLY), 1)\ntime.sleep(0.3)",
    ],
    ids=["while-reading", "while-waiting"],
)
def test_signals_to_the_host_do_not_end_the_call(agent_body, use_agent, tmp_path, restore_signal, login):
    done = tmp_path / "done"
    use_agent(f"import os, time\n{agent_body}\nopen({str(done)!r}, 'w').close()\n")
    ticks = []
    restore_signal(signal.SIGALRM, lambda *_: ticks.append(None))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        result = login()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    assert result is None
    assert done.exists()
    assert ticks, "no SIGALRM arrived during the call"
