"""Faults and hostile input: signals at the host, huge and malformed output,
broken agents, prompts full of shell syntax, and what a call leaves behind.

Every agent here is a small fake written by the test. Fakes that print a lot
build their output in memory and write it in large pieces, so that the time
goes into the module and not into the fake.
"""

import errno
import gc
import json
import os
import signal
import subprocess
import sys
import time

import pytest
from conftest import assert_no_children, open_descriptors

import vurda

LINUX = sys.platform.startswith("linux")
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
MiB = 1 << 20
RESULT_EVENT = '{"type":"turn.result","result":"done"}'


def start_failure(error_number):
    return f"failed to execute codex: {os.strerror(error_number)} (os error {error_number})"


def writer_agent(make_output):
    """Python for an agent that writes what `make_output` (Python source of an
    expression giving bytes) evaluates to, in pieces of 1 MiB at most."""
    return (
        "import sys\n"
        f"data = {make_output}\n"
        "out = sys.stdout.buffer\n"
        "for start in range(0, len(data), 1 << 20):\n"
        "    out.write(data[start:start + (1 << 20)])\n"
        "out.flush()\n"
    )


# --- signals at the host ---------------------------------------------------


def test_sigalrm_every_millisecond_during_a_two_second_run(use_agent, restore_signal):
    # Twenty events spread over two seconds, so that reads of the output and
    # the wait are interrupted again and again.
    use_agent(
        """
        import sys, time
        for step in range(20):
            print('{"type":"progress","step":%d}' % step, flush=True)
            time.sleep(0.1)
        print('{"type":"turn.result","result":{"steps":20}}', flush=True)
        """
    )
    ticks = []
    restore_signal(signal.SIGALRM, lambda *_: ticks.append(None))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    started = time.monotonic()
    result, events = vurda.run("count")
    elapsed = time.monotonic() - started
    signal.setitimer(signal.ITIMER_REAL, 0)

    assert result == {"steps": 20}
    assert events[:20] == [{"type": "progress", "step": step} for step in range(20)]
    assert len(events) == 21
    assert elapsed >= 2.0
    assert ticks, "no SIGALRM reached the host"


# --- huge and malformed output ----------------------------------------------


def test_more_than_100_mib_of_output(use_agent):
    # 101 lines of 1 MiB each that parse but are no result, then the result.
    line = """('{"type":"progress","pad":"' + 'x' * ((1 << 20) - 29) + '"}\\n')"""
    use_agent(writer_agent(f"({line} * 101 + {RESULT_EVENT!r} + '\\n').encode()"))
    result, events = vurda.run("big", json_events=False)
    assert result == "done"
    assert events is None


def test_single_line_of_64_mib(use_agent):
    use_agent(writer_agent('(\'{"type":"turn.result","result":"\' + \'a\' * (64 << 20) + \'"}\').encode()'))
    result, _ = vurda.run("long line", json_events=False)
    assert len(result) == 64 * MiB
    assert result.count("a") == 64 * MiB


def test_a_million_lines(use_agent):
    use_agent(writer_agent(f"(''.join('%d\\n' % i for i in range(10**6)) + {RESULT_EVENT!r}).encode()"))
    result, events = vurda.run("many lines")
    assert result == "done"
    assert len(events) == 10**6 + 1
    assert events[:3] == [0, 1, 2]
    assert events[999_999] == 999_999
    assert events[-1] == {"type": "turn.result", "result": "done"}


@pytest.mark.parametrize(
    ("opening", "closing"),
    [("[", "]"), ('{"a":', "}"), ('[{"a":', "}]")],
    ids=["arrays", "objects", "alternating"],
)
def test_100000_nested_brackets_are_skipped_without_overflowing_the_stack(opening, closing, use_agent):
    deep = f"{opening!r} * 100_000 + '1' + {closing!r} * 100_000"
    use_agent(writer_agent(f"({deep} + '\\n' + {RESULT_EVENT!r}).encode()"))
    result, events = vurda.run("deep")
    assert result == "done"
    assert events == [{"type": "turn.result", "result": "done"}]


@pytest.mark.parametrize(
    ("output", "message"),
    [
        (b"garbage \xff here\n" + RESULT_EVENT.encode(), "invalid utf-8 sequence of 1 bytes from index 8"),
        (RESULT_EVENT.encode() + b"\nnot json \xed\xa0\x80\n", "invalid utf-8 sequence of 1 bytes from index 48"),
        (RESULT_EVENT.encode() + b"\n\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 39"),
    ],
    ids=["0xff-in-a-skipped-line", "surrogate-after-the-result", "cut-inside-a-character"],
)
def test_one_bad_byte_anywhere_fails_the_call(output, message, use_agent):
    use_agent(writer_agent(repr(output)))
    with pytest.raises(RuntimeError) as raised:
        vurda.run("bad bytes")
    assert str(raised.value) == "invalid UTF-8 output: " + message


def test_line_written_in_many_small_pieces_with_pauses(use_agent):
    # The result line arrives a few bytes at a time: the reader must not
    # treat any piece as a line of its own.
    use_agent(
        """
        import os, time
        line = b'{"type":"turn.result","result":{"text":"pieced together","n":[1,2,3]}}\\n'
        for start in range(0, len(line), 3):
            os.write(1, line[start:start + 3])
            time.sleep(0.005)
        """
    )
    result, events = vurda.run("slowly")
    assert result == {"n": [1, 2, 3], "text": "pieced together"}
    assert len(events) == 1


PROGRESS_LINES = b'{"type":"progress"}\n' * 60_000  # 1.2 MB
RESULT_BYTES = RESULT_EVENT.encode()


@pytest.mark.parametrize(
    ("pieces", "outcome"),
    [
        (
            [b'{"type":"turn.result","result":"caf\xc3', b'\xa9"}\n'],
            ("caf\u00e9", [{"type": "turn.result", "result": "caf\u00e9"}]),
        ),
        ([RESULT_BYTES + b"\r", b"\n"], ("done", [{"type": "turn.result", "result": "done"}])),
        ([b"\xe1\x80", b"A\n" + RESULT_BYTES], "invalid utf-8 sequence of 2 bytes from index 0"),
        (
            [PROGRESS_LINES, b"\xff\n" + RESULT_BYTES],
            f"invalid utf-8 sequence of 1 bytes from index {len(PROGRESS_LINES)}",
        ),
        (
            [PROGRESS_LINES + RESULT_BYTES + b"\n\xf0\x9f", b"\x98"],
            f"incomplete utf-8 byte sequence from index {len(PROGRESS_LINES) + len(RESULT_BYTES) + 1}",
        ),
    ],
    ids=[
        "character-cut-between-writes",
        "cr-and-lf-apart",
        "bad-sequence-across-writes",
        "bad-byte-after-a-megabyte",
        "cut-at-the-end-after-a-megabyte",
    ],
)
def test_output_cut_into_writes_reads_as_one(pieces, outcome, use_agent):
    # What the agent writes is read as it comes; where its writes end must not
    # change what a line is, nor where a bad byte is counted from.
    use_agent(
        f"""
        import sys, time
        out = sys.stdout.buffer
        for piece in {pieces!r}:
            out.write(piece)
            out.flush()
            time.sleep(0.02)
        """
    )
    if isinstance(outcome, tuple):
        assert vurda.run("pieces") == outcome
    else:
        with pytest.raises(RuntimeError) as raised:
            vurda.run("pieces")
        assert str(raised.value) == "invalid UTF-8 output: " + outcome


# --- broken agents ----------------------------------------------------------


@pytest.mark.parametrize(
    ("kind", "error_number"),
    [("directory", errno.EACCES), ("no-run-bit", errno.EACCES), ("not-a-program", errno.ENOEXEC)],
)
def test_vurda_bin_that_cannot_be_started(kind, error_number, agent_dir, monkeypatch, leak_checked):
    path = agent_dir / "agent"
    if kind == "directory":
        path.mkdir()
    else:
        # Bytes that no kernel loads and no "#!" line: nothing may run them.
        path.write_bytes(b"\x00\x01\x02 not a program\n")
        path.chmod(0o644 if kind == "no-run-bit" else 0o755)
    monkeypatch.setenv("VURDA_BIN", str(path))
    with pytest.raises(RuntimeError) as raised:
        leak_checked(vurda.run, "hello")
    assert str(raised.value) == start_failure(error_number)


@pytest.mark.parametrize(
    "body",
    ["#!/bin/sh\nexit 0\n", "import os\nos._exit(0)\n"],
    ids=["shell", "python"],
)
def test_agent_that_exits_at_once_without_reading_or_writing(body, use_agent, leak_checked):
    use_agent(body)
    with pytest.raises(RuntimeError) as raised:
        leak_checked(vurda.run, "hello")
    assert str(raised.value) == "codex output missing turn.result payload"


def test_agent_that_closes_its_output_early_and_runs_on(use_agent, tmp_path, leak_checked):
    done = tmp_path / "done"
    use_agent(
        f"""
        import os, time
        os.write(1, b'{RESULT_EVENT}\\n')
        os.close(1)
        time.sleep(0.5)
        open({str(done)!r}, "w").close()
        """
    )
    started = time.monotonic()
    result, _ = leak_checked(vurda.run, "hello")
    assert result == "done"
    assert done.exists(), "the call returned before the agent ended"
    assert time.monotonic() - started >= 0.5


# --- the prompt as an argument ----------------------------------------------

ARGUMENT_PROBE = """
import os, sys
with open({out!r}, "w") as f:
    f.write("\\n".join(os.fsencode(a).hex() for a in sys.argv[1:]))
print('{{"type":"turn.result","result":null}}')
"""


@pytest.fixture
def argument_probe(use_agent, tmp_path):
    """run(prompt) with an agent that records its arguments; returns them as bytes."""
    out = tmp_path / "arguments"
    use_agent(ARGUMENT_PROBE.format(out=str(out)))

    def run(prompt):
        assert vurda.run(prompt, json_events=False) == (None, None)
        return [bytes.fromhex(line) for line in out.read_text().split("\n")]

    return run


def test_prompt_of_100_kib_reaches_the_agent_whole(argument_probe):
    prompt = "".join(chr(0x20 + i % 95) for i in range(100 * 1024 - 2)) + "\u00e9"
    assert argument_probe(prompt) == [b"--json-result", prompt.encode()]


@pytest.mark.skipif(not LINUX, reason="Linux limits a single argument to 128 KiB")
@pytest.mark.parametrize(
    ("length", "fits"), [(128 * 1024 - 1, True), (128 * 1024, False)], ids=["at-limit", "past-limit"]
)
def test_prompt_past_the_argument_limit_fails_to_start(length, fits, argument_probe, leak_checked):
    # The limit counts the terminating NUL byte as well.
    prompt = "p" * length
    if fits:
        assert argument_probe(prompt) == [b"--json-result", prompt.encode()]
        return
    with pytest.raises(RuntimeError) as raised:
        leak_checked(argument_probe, prompt)
    assert str(raised.value) == start_failure(errno.E2BIG)


@pytest.mark.parametrize(
    "prompt",
    [
        "$(touch pwned)",
        "`touch pwned`",
        "; touch pwned",
        "&& touch pwned || touch pwned &",
        "| touch pwned > pwned",
        "'single' \"double\" \\back\\slash",
        "line one\nline two\r\n\ttabbed",
        "-rf",
        "--json-events",
        "-",
        "*  ?  [a-z]  ~  $HOME  ${PATH}  %s  !!",
        "   ",
        "",
        "caf\u00e9 \u2713 \U0001f600",
    ],
)
def test_prompt_reaches_the_agent_as_one_argument_byte_for_byte(prompt, argument_probe, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert argument_probe(prompt) == [b"--json-result", prompt.encode()]
    assert not (tmp_path / "pwned").exists()


# --- descriptors ------------------------------------------------------------

DESCRIPTOR_PROBE = """
import os
seen = []
for fd in range(1024):
    try:
        os.fstat(fd)
    except OSError:
        continue
    seen.append(fd)
print('{"type":"turn.result","result":%s}' % seen)
"""


def test_agent_sees_only_its_three_streams_and_what_was_made_inheritable(use_agent, tmp_path):
    use_agent(DESCRIPTOR_PROBE)
    inherited_before = {fd for fd in open_descriptors() if fd > 2 and os.get_inheritable(fd)}
    with open(tmp_path / "normal", "w") as normal, open(tmp_path / "shared", "w") as shared:
        os.set_inheritable(shared.fileno(), True)
        seen, _ = vurda.run("which descriptors?")
        assert normal.fileno() not in seen
        assert set(seen) == {0, 1, 2, shared.fileno()} | inherited_before


CLOSED_STREAMS_HOST = """
import os, sys
import vurda
for fd in {closed}:
    os.close(fd)
try:
    outcome = repr(vurda.run("x", json_events=False))
except Exception as error:
    outcome = repr(error)
report = os.open({out!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.write(report, outcome.encode())
"""


@pytest.mark.parametrize("closed", [(0,), (1,), (0, 1), (2,), (0, 1, 2)], ids=str)
def test_host_with_standard_descriptors_closed(closed, use_agent, tmp_path):
    # The null device or the pipe then lands on descriptor 0, 1 or 2 itself,
    # and must still reach the agent as its standard input and output.
    use_agent(
        """
        #!/bin/sh
        read line && exit 9
        echo '{"type":"turn.result","result":"ok"}'
        """
    )
    out = tmp_path / "outcome"
    host = CLOSED_STREAMS_HOST.format(closed=closed, out=str(out))
    subprocess.run([sys.executable, "-c", host], check=True, timeout=60)
    assert out.read_text() == "('ok', None)"


DESCRIPTOR_EXHAUSTION_HOST = """
import errno, json, os, resource
import vurda
if {sanitized}:
    # The sanitizers check a class's type on its first use through a pipe of
    # their own, which a host without descriptors cannot give them.
    vurda.run("x", json_events=False)
limit = 64
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
taken = []
while True:
    try:
        taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError as error:
        assert error.errno == errno.EMFILE
        break
for _ in range({free}):
    os.close(taken.pop())
try:
    outcome = repr(vurda.run("x", json_events=False))
except Exception as error:
    outcome = repr(error)
free = 0
for _ in range(limit):
    try:
        taken.append(os.open(os.devnull, os.O_RDONLY))
        free += 1
    except OSError:
        break
for fd in taken:
    os.close(fd)
with open({out!r}, "w") as report:
    json.dump([outcome, free], report)
"""


@pytest.mark.parametrize(
    ("free", "outcome"),
    [
        (0, repr(RuntimeError(start_failure(errno.EMFILE)))),  # no room for the null device
        (2, repr(RuntimeError(start_failure(errno.EMFILE)))),  # no room for the pipe
        (3, "('done', None)"),
    ],
    ids=["none-free", "two-free", "three-free"],
)
def test_host_out_of_descriptors(free, outcome, use_agent, tmp_path):
    use_agent(f"#!/bin/sh\necho '{RESULT_EVENT}'\n")
    out = tmp_path / "outcome"
    subprocess.run(
        [sys.executable, "-c", DESCRIPTOR_EXHAUSTION_HOST.format(free=free, out=str(out), sanitized=SANITIZED)],
        check=True,
    )
    # Whatever the call got, it gave back: as many descriptors are free afterwards.
    assert json.loads(out.read_text()) == [outcome, free]


MEMORY_EXHAUSTION_HOST = """
import os, resource
import vurda
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
try:
    outcome = repr(vurda.run("x", json_events=False))
except MemoryError:
    outcome = "MemoryError"
try:
    os.waitpid(-1, os.WNOHANG)
    children = "a child is left"
except ChildProcessError:
    children = "no child left"
with open({out!r}, "w") as report:
    report.write(outcome + ", " + children)
"""


@pytest.mark.skipif(not LINUX, reason="needs /proc and an address-space limit that malloc honours")
@pytest.mark.skipif(SANITIZED, reason="ASan cannot run under an address-space limit")
def test_host_out_of_memory_while_reading_still_reaps_the_agent(use_agent, tmp_path):
    # The agent writes 1 GiB, four times what the host may still map.
    use_agent(
        """
        import sys
        chunk = b"x" * (1 << 20)
        for _ in range(1024):
            sys.stdout.buffer.write(chunk)
        """
    )
    out = tmp_path / "outcome"
    subprocess.run([sys.executable, "-c", MEMORY_EXHAUSTION_HOST.format(out=str(out))], check=True, timeout=120)
    assert out.read_text() == "MemoryError, no child left"


# 100 MB of events, the last of them with one character beyond U+FFFF: the str
# of their text then takes four bytes a character, several times the room that
# reading the output took. The agent inherits the host's limit, so it writes
# the same piece again and again.
WIDE_EVENTS_OF_100_MB = """
import sys
piece = ('{"type":"progress","n":"' + 'x' * 70 + '"}\\n').encode() * 10000
for _ in range(100):
    sys.stdout.buffer.write(piece)
print('{"type":"turn.result","result":"done \\U0001F600"}')
"""

STR_EXHAUSTION_HOST = """
import json, os, resource  # json before the limit, as any host has it
import vurda
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
# Room to read the events, not for their text and its str together.
resource.setrlimit(resource.RLIMIT_AS, (size + 350 * 10**6, resource.RLIM_INFINITY))
try:
    vurda.run("x")
    print("returned")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not LINUX, reason="needs /proc and an address-space limit that malloc honours")
@pytest.mark.skipif(SANITIZED, reason="ASan cannot run under an address-space limit")
def test_host_out_of_memory_for_the_str_raises_memory_error(use_agent):
    use_agent(WIDE_EVENTS_OF_100_MB)
    done = subprocess.run(
        [sys.executable, "-c", STR_EXHAUSTION_HOST], capture_output=True, text=True, check=True, timeout=120
    )
    assert (done.stdout, done.stderr) == ("MemoryError\n", "")


# --- nothing of a call survives it ------------------------------------------


class Prompt(str):
    """A str subclass: its instances are fresh objects whose count is ours alone."""


@pytest.fixture
def scenario(use_agent, monkeypatch, tmp_path):
    """scenario(name) sets up one way for a call to end and returns the
    exception class the call must raise (None for success)."""
    counter = tmp_path / "starts"

    def count_start(body):
        return f"open({str(counter)!r}, 'a').write('.')\n" + body

    def set_up(name):
        if name == "success":
            use_agent(count_start(f"print({RESULT_EVENT!r})"))
            return None
        if name == "exit-status":
            use_agent(count_start(f"print({RESULT_EVENT!r})\nraise SystemExit(3)"))
        elif name == "bad-utf8":
            use_agent(count_start("import os\nos.write(1, b'\\xff\\n')"))
        elif name == "missing-result":
            use_agent(count_start('print(\'{"type":"progress"}\')'))
        elif name == "not-found":
            monkeypatch.setenv("VURDA_BIN", str(tmp_path / "absent"))
        elif name == "fake-invalid":
            monkeypatch.setenv("VURDA_FAKE_RESULT", "{")
        return RuntimeError

    set_up.starts = lambda: len(counter.read_text()) if counter.exists() else 0
    return set_up


@pytest.mark.parametrize(
    "name",
    ["success", "exit-status", "bad-utf8", "missing-result", "not-found", "fake-invalid"],
)
def test_a_call_leaves_no_reference_descriptor_or_child_behind(name, scenario, capfd):
    failure = scenario(name)
    prompt = Prompt("keep my count")
    before = (sys.getrefcount(prompt), open_descriptors())
    for _ in range(3):
        if failure is None:
            assert vurda.run(prompt, json_events=False) == ("done", None)
        else:
            with pytest.raises(failure):
                vurda.run(prompt, json_events=False)
    gc.collect()
    assert (sys.getrefcount(prompt), open_descriptors()) == before
    assert_no_children()
    # Nothing is retried: one start per call at most.
    assert scenario.starts() in (0, 3)
    # Nothing is printed, on success or failure.
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call",
    [
        lambda prompt, flag: vurda.run(prompt, json_events=flag, json_result=1),
        lambda prompt, flag: vurda.run(prompt, flag, flag, flag),
        lambda prompt, flag: vurda.run(prompt, json_events=flag, prompt=prompt),
        lambda prompt, flag: vurda.run(prompt, json_events=flag, unknown=prompt),
    ],
    ids=["bad-flag", "too-many", "twice", "unexpected-keyword"],
)
def test_binding_errors_leave_the_arguments_as_they_were(call):
    np = pytest.importorskip("numpy")
    flag = np.bool_(True)
    prompt = Prompt("keep my count")
    before = (sys.getrefcount(prompt), sys.getrefcount(flag))
    for _ in range(3):
        with pytest.raises(TypeError):
            call(prompt, flag)
    gc.collect()
    assert (sys.getrefcount(prompt), sys.getrefcount(flag)) == before


def resident_bytes():
    if LINUX:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    pytest.skip("needs /proc to read the resident size")


def test_memory_does_not_grow_over_repeated_failing_calls(make_agent, monkeypatch):
    silent = make_agent("#!/bin/sh\necho '{}'\n")
    # Set through monkeypatch once, so that it restores both at the end.
    monkeypatch.setenv("VURDA_FAKE_RESULT", "")
    monkeypatch.setenv("VURDA_BIN", str(silent))

    def fail_many(times):
        for i in range(times):
            os.environ["VURDA_FAKE_RESULT"] = '{"a":[1,2,' + "x" * (i % 7)
            with pytest.raises(RuntimeError):
                vurda.run("fake", json_events=True)
            with pytest.raises(TypeError):
                vurda.run("x" * 1000, json_events="yes")
            if i % 20 == 0:
                del os.environ["VURDA_FAKE_RESULT"]
                with pytest.raises(RuntimeError):
                    vurda.run("agent without a result")

    fail_many(2000)  # warm-up: allocator pools and caches reach their size
    gc.collect()
    before = resident_bytes()
    fail_many(20000)
    gc.collect()
    assert resident_bytes() - before < MiB
