"""`python -m vurda PROMPT`: one agent run, watched from a terminal.

    python -m vurda [options] PROMPT [-- AGENT_ARGUMENT...]
    python -m vurda [options] - < prompt.txt
    python -m vurda [options] --prompt-file prompt.txt
    python -m vurda --replay CASSETTE [--timing recorded|none|FACTOR] [--json] [PROMPT]

A line per event (its time since the start, its type and a short summary),
and on a terminal a spinner with the time while the agent is silent; the
result at the end. `--json` writes each event as one JSON line instead, for
jq and the like (ASCII only when standard output's encoding is not UTF-8).
Lines are cut to the terminal's width in columns (wide and combining
characters counted as a terminal shows them). Without a terminal there is
no spinner and no control character at all. What the agent wrote is shown
with its control characters escaped, on a terminal too, so that an agent
cannot move the cursor or retitle the window; a character the output's
encoding lacks is shown as a backslash escape.

The agent's standard error is read by the view and shown as it comes, a line
at a time above the spinner, with its control characters escaped (the
default, `--stderr show`). `--stderr inherit` hands the agent this process's
standard error as it is, raw; `capture` keeps its last bytes and shows them
after a failure; `discard` drops it.

The prompt is PROMPT; with `-`, standard input; with `--prompt-file FILE`,
the file (`-` again for standard input). Both are read as UTF-8, and their
final line ends are dropped, as `$(cat FILE)` does. The arguments after the
first `--` go to the agent, before the prompt. The options: `--help`, and
docs/cli.md.

`--record FILE` adds the run to the cassette FILE (docs/cassettes.md).
`--replay FILE` shows a cassette instead of running the agent: the
interaction recorded for PROMPT (the first one without a prompt), played by
vurda-replay as the agent, so that what is shown is what the replayed agent
writes; at once, or with `--timing recorded` as it came (a FACTOR scales
the recorded times: 0.5 is twice as fast).

Ctrl-C stops the agent's whole process group: SIGTERM, then SIGKILL after
the grace (`--grace`, 5 seconds by default); the view says that it is
stopping and for how long, and a second Ctrl-C sends SIGKILL at once. Ctrl-Z
stops the agent's group along with the view, and both go on after `fg` (or
`bg`). When the reader of standard output goes away (`| head -1`), the agent
is stopped at once and the view ends quietly, as a filter does.

Exit status:
  0    the run ended well
  1    it failed: the message, and with `--stderr capture` the tail of the
       agent's standard error, on standard error
  2    a usage error: an unknown option, a bad value, a prompt that cannot be read
  130  Ctrl-C (128 + SIGINT), after the agent was stopped
  141  standard output was closed (128 + SIGPIPE, what a shell shows for a
       filter that SIGPIPE ended), after the agent was stopped
"""

from __future__ import annotations

import argparse
import codecs
import contextlib
import json
import os
import select
import signal
import stat
import sys
import threading
import time
import typing
import unicodedata

import vurda
from vurda import cassette

SPINNER = "|/-\\"
SPIN_EVERY = 0.1  # seconds between two frames
SILENT_AFTER = 0.3  # seconds without an event before the spinner shows
PIPE_WIDTH = 140  # the width of a line without a terminal
TERMINAL_WIDTH = 80  # of a terminal that does not say its width
STDERR_TAIL_LINES = 20  # of the captured standard error, shown after a failure
ERROR_LINE_BYTES = 4096  # a longer line of the agent's standard error is shown in pieces
GRACE = 5.0  # the stream's own default

FAILED = 1  # a usage error is argparse's 2
INTERRUPTED = 128 + signal.SIGINT
PIPE_CLOSED = 128 + signal.SIGPIPE

# What Stream._next_ready gives when it must wait first, and at the end.
WAIT = object()
END = object()


def seconds(text: str, *, zero: bool = False) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (value >= 0 if zero else value > 0):
        raise argparse.ArgumentTypeError(f"must be {'zero or more' if zero else 'positive'}: {text!r}")
    return value


def positive_seconds(text: str) -> float:
    return seconds(text)


def grace_seconds(text: str) -> float:
    return seconds(text, zero=True)


def timing(text: str) -> str:
    """A replay's timing: "recorded", "none", or a positive factor of the recorded times."""
    if text in ("recorded", "none"):
        return text
    try:
        positive_seconds(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"not recorded, none or a positive factor: {text!r}") from None
    return text


def parser() -> argparse.ArgumentParser:
    made = argparse.ArgumentParser(
        prog="python -m vurda",
        usage="%(prog)s [options] (PROMPT | - | --prompt-file FILE) [-- AGENT_ARGUMENT...]\n"
        "       %(prog)s --replay CASSETTE [--timing recorded|none|FACTOR] [options] [PROMPT]",
        description="Run the agent on PROMPT and watch it. Arguments after the first -- go to the agent.",
        epilog="exit status: 0 the run ended well; 1 it failed; 2 a usage error; "
        "130 Ctrl-C (the agent was stopped); 141 standard output was closed (the agent was stopped)",
    )
    made.add_argument("--version", action="version", version=f"vurda {vurda.__version__}")
    made.add_argument("--timeout", type=positive_seconds, metavar="S", help="stop the agent after S seconds")
    made.add_argument(
        "--idle-timeout", type=positive_seconds, metavar="S", help="stop the agent after S seconds without output"
    )
    made.add_argument(
        "--grace",
        type=grace_seconds,
        default=GRACE,
        metavar="S",
        help=f"when stopping the agent, SIGKILL S seconds after SIGTERM (default: {GRACE:g})",
    )
    made.add_argument("--json", action="store_true", help="write the events as JSON lines")
    made.add_argument(
        "--stderr",
        choices=("show", "inherit", "capture", "discard"),
        default="show",
        help="the agent's standard error: shown as it comes, escaped (the default), passed on raw, "
        "kept to show after a failure, or dropped",
    )
    made.add_argument("--cwd", metavar="DIR", help="the agent's working directory")
    made.add_argument("--executable", metavar="PROGRAM", help="the agent to start: a path, or a name found on PATH")
    made.add_argument("--record", metavar="FILE", help="add the run to the cassette FILE")
    made.add_argument(
        "--replay",
        metavar="CASSETTE",
        help="show the interaction of the cassette recorded for PROMPT (without one, its first) "
        "instead of running the agent",
    )
    made.add_argument(
        "--timing",
        type=timing,
        metavar="recorded|none|FACTOR",
        help="with --replay: at once (none, the default), as recorded, or the recorded times "
        "scaled by FACTOR (0.5 is twice as fast)",
    )
    made.add_argument("--prompt-file", metavar="FILE", help="read the prompt from FILE (- for standard input)")
    made.add_argument("prompt", metavar="PROMPT", nargs="?", help="the prompt; - reads it from standard input")
    return made


def read_prompt(source: str) -> str:
    """The prompt in the file `source` (`-`: standard input), its final line ends dropped."""
    if source == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(source, "rb") as file:
            data = file.read()
    return data.decode("utf-8").rstrip("\r\n")


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    words = list(sys.argv[1:] if argv is None else argv)
    agent_arguments: list[str] = []
    if "--" in words:
        at = words.index("--")
        words, agent_arguments = words[:at], words[at + 1 :]
    made = parser()
    arguments = made.parse_args(words)
    arguments.agent_arguments = agent_arguments
    arguments.json_result = None
    if arguments.replay is None:
        if arguments.timing is not None:
            made.error("--timing is for --replay")
    else:
        for given in ("record", "executable"):
            if getattr(arguments, given) is not None:
                made.error(f"--replay plays the cassette as the agent: it takes no --{given}")
        if arguments.prompt is None and arguments.prompt_file is None:
            first_recorded(made, arguments)
            return arguments
    if (arguments.prompt is None) == (arguments.prompt_file is None):
        made.error("give the prompt once: PROMPT, - or --prompt-file FILE")
    source = arguments.prompt_file if arguments.prompt is None else arguments.prompt
    if arguments.prompt_file is not None or arguments.prompt == "-":
        try:
            arguments.prompt = read_prompt(source)
        except (OSError, UnicodeDecodeError) as error:
            made.error(f"cannot read the prompt from {'standard input' if source == '-' else source}: {error}")
    return arguments


def first_recorded(made: argparse.ArgumentParser, arguments: argparse.Namespace) -> None:
    """Takes the prompt, agent arguments and json_result of the cassette's first complete interaction."""
    if arguments.agent_arguments:
        made.error("--replay without a prompt plays the recorded agent arguments: give the prompt with them")
    try:
        recorded = [each for each in cassette.interactions(arguments.replay) if each.complete]
    except (OSError, ValueError) as error:  # json's errors are ValueErrors
        made.error(f"cannot read the cassette {arguments.replay}: {error}")
    if not recorded:
        made.error(f"the cassette {arguments.replay} holds no complete interaction")
    words = recorded[0].args
    flags = 2 if words[1:2] == ["--json-result"] else 1
    if words[:1] != ["--json-events"] or len(words) <= flags:
        made.error(f"the first interaction of {arguments.replay} is no stream's: {json.dumps(words)}; give its prompt")
    arguments.prompt = words[-1]
    arguments.agent_arguments = words[flags:-1]
    arguments.json_result = flags == 2


def escaped(text: str) -> str:
    """`text` with every control character written as an escape (\\n, \\x1b)."""
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def summary(event: typing.Any) -> tuple[str, str]:
    """The event's type and a one-line summary of the rest."""
    if not isinstance(event, dict):
        return "-", json.dumps(event, ensure_ascii=False)
    kind = event.get("type")
    rest = {key: value for key, value in event.items() if key != "type"}
    item = rest.get("item")
    if isinstance(item, dict) and isinstance(item.get("text"), str):
        label = item.get("type")
        text = item["text"]
        return str(kind), f"{label}: {text}" if isinstance(label, str) else text
    return (str(kind) if kind is not None else "-"), json.dumps(rest, ensure_ascii=False) if rest else ""


def columns_of(char: str) -> int:
    """The columns a terminal gives `char`: none for combining and zero-width ones, two for wide ones."""
    if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


def clipped(text: str, width: int) -> str:
    """`text` cut to `width` columns, with "..." where it was cut (when there is room for it)."""
    marker = "..." if width >= 3 else ""
    room = width - len(marker)
    used = 0
    kept = 0  # how many characters fit in `room`
    for index, char in enumerate(text):
        used += columns_of(char)
        if used > width:
            return text[:kept] + marker
        if used <= room:
            kept = index + 1
    return text


def writes_utf8(stream: typing.TextIO) -> bool:
    encoding = getattr(stream, "encoding", None)
    try:
        return encoding is not None and codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        return False


class View:
    """What one run shows: its lines, the agent's standard error, and on a terminal the spinner's line."""

    def __init__(self, out: typing.TextIO, err: typing.TextIO, json_lines: bool) -> None:
        self._out = out
        self._err = err
        self._json = json_lines
        self._ascii_json = not writes_utf8(out)
        self.terminal = not json_lines and out.isatty()
        self.started = time.monotonic()
        self._last_line = self.started
        self._status_shown = False
        self._frame = 0
        self._last_frame = self.started
        self.out_gone = False  # the reader of standard output went away

    @property
    def out(self) -> typing.TextIO:
        return self._out

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def _width(self) -> int:
        if not self.terminal:
            return PIPE_WIDTH
        try:
            return os.get_terminal_size(self._out.fileno()).columns or TERMINAL_WIDTH
        except OSError:
            return TERMINAL_WIDTH

    def drop_output(self) -> None:
        """Nothing more is written to standard output, also not when the interpreter flushes it at exit."""
        self.out_gone = True
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, self._out.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass

    def _write(self, text: str) -> None:
        if self.out_gone:
            return
        try:
            self._out.write(text)
            self._out.flush()
        except BrokenPipeError:
            self.drop_output()

    def _clear_status(self) -> None:
        if self._status_shown:
            self._status_shown = False
            self._write("\r\x1b[K")

    def _line(self, text: str) -> None:
        self._clear_status()
        # The last column stays free: a terminal that wraps there would leave a row behind.
        self._write(clipped(text, self._width() - 1) + "\n")
        self._last_line = time.monotonic()

    def event(self, event: typing.Any) -> None:
        if self._json:
            self._write(json.dumps(event, ensure_ascii=self._ascii_json) + "\n")
            return
        kind, rest = summary(event)
        head = f"{self.elapsed():7.2f}s  {escaped(kind)}"
        self._line(f"{head}  {escaped(rest)}" if rest else head)

    def result(self, result: typing.Any) -> None:
        if not self._json:
            self._line(f"{self.elapsed():7.2f}s  result: {escaped(json.dumps(result, ensure_ascii=False))}")

    def message(self, text: str) -> None:
        """A line of the agent's standard error or of vurda's own, on standard error, above the spinner."""
        self._clear_status()
        try:
            self._err.write(text + "\n")
            self._err.flush()
        except OSError:
            pass

    def status(self, text: str, *, at_once: bool = False) -> None:
        """The spinner's line, on a terminal: at once, or once the agent has been silent a while."""
        now = time.monotonic()
        if not self.terminal or (not at_once and now - self._last_line < SILENT_AFTER):
            return
        if self._status_shown and now - self._last_frame < SPIN_EVERY:
            return
        self._last_frame = now
        frame = SPINNER[self._frame % len(SPINNER)]
        self._frame += 1
        self._write("\r\x1b[K" + clipped(f"{frame} {self.elapsed():6.1f}s  {text}", self._width() - 1))
        self._status_shown = True

    def clear(self) -> None:
        self._clear_status()


class ErrorLines:
    """The agent's standard error through a pipe of the view's own, shown a line at a time."""

    def __init__(self) -> None:
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        self._pending = b""

    def started(self) -> None:
        """The stream holds a copy of the write end, for the agent: this one goes."""
        self._close_write_end()

    def _close_write_end(self) -> None:
        if self.write_end >= 0:
            os.close(self.write_end)
            self.write_end = -1

    def read(self, view: View) -> bool:
        """Shows what can be read now; False at the end (every writer has closed the pipe)."""
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return True
            if not chunk:
                self.flush(view)
                return False
            *lines, self._pending = (self._pending + chunk).split(b"\n")
            for line in lines:
                self._show(view, line)
            while len(self._pending) > ERROR_LINE_BYTES:
                self._show(view, self._pending[:ERROR_LINE_BYTES])
                self._pending = self._pending[ERROR_LINE_BYTES:]

    def flush(self, view: View) -> None:
        if self._pending:
            self._show(view, self._pending)
            self._pending = b""

    @staticmethod
    def _show(view: View, line: bytes) -> None:
        view.message(escaped(line.decode("utf-8", errors="backslashreplace")))

    def close(self) -> None:
        self._close_write_end()
        if self.read_end >= 0:
            os.close(self.read_end)
            self.read_end = -1


class Signals:
    """SIGINT and SIGTSTP, taken in the view's loop: a handler only notes each one, and the
    wakeup descriptor ends the loop's wait. A signal ignored by whoever started vurda stays so."""

    def __init__(self) -> None:
        """Installs the handlers; restore() puts back what was there."""
        self.read_end, self._write_end = os.pipe()
        for fd in (self.read_end, self._write_end):
            os.set_blocking(fd, False)
        self._noted: list[int] = []
        self._saved: dict[int, typing.Any] = {}
        self._saved_wakeup = signal.set_wakeup_fd(self._write_end, warn_on_full_buffer=False)
        for signum, usual in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTSTP, signal.SIG_DFL)):
            if signal.getsignal(signum) is usual:
                self._saved[signum] = signal.signal(signum, self._note)

    def _note(self, signum: int, frame: typing.Any) -> None:
        self._noted.append(signum)

    def taken(self) -> list[int]:
        """The signals that came since the last call, oldest first."""
        while True:
            try:
                if not os.read(self.read_end, 512):
                    break
            except BlockingIOError:
                break
        noted, self._noted = self._noted, []
        return noted

    def restore(self) -> None:
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
        signal.set_wakeup_fd(self._saved_wakeup)
        os.close(self.read_end)
        os.close(self._write_end)


def stop_with_agent(agent: vurda.Stream) -> None:
    """Ctrl-Z: stops the agent's group, then this process as SIGTSTP would; the group goes on with it.

    The stop is SIGTSTP's own, so that a group no shell can continue (an orphaned one) is not stopped.
    """
    pid = agent.pid  # the group's id, not free for another while the agent is not reaped
    if pid is not None:
        try:
            os.killpg(pid, signal.SIGSTOP)
        except ProcessLookupError:
            pid = None
    previous = signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    try:
        signal.pthread_kill(threading.get_ident(), signal.SIGTSTP)  # delivered before it returns
    finally:
        signal.signal(signal.SIGTSTP, previous)
    # Continued (SIGCONT), or never stopped.
    if pid is not None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pid, signal.SIGCONT)


def closes_when_reader_goes(out: typing.TextIO) -> int | None:
    """The descriptor of `out` when it is a pipe or socket, whose reader's end poll() reports."""
    try:
        fd = out.fileno()
        mode = os.fstat(fd).st_mode
    except (OSError, ValueError):
        return None
    return fd if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) else None


def stream_options(arguments: argparse.Namespace, error_target: typing.Any) -> dict[str, typing.Any]:
    options: dict[str, typing.Any] = {
        "timeout": arguments.timeout,
        "idle_timeout": arguments.idle_timeout,
        "grace": arguments.grace,
        "stderr": error_target,
        "args": arguments.agent_arguments,
    }
    for name in ("cwd", "executable", "record", "json_result"):
        if getattr(arguments, name) is not None:
            options[name] = getattr(arguments, name)
    if arguments.replay is not None:
        # The replay reads its cassette from the agent's environment, as any stand-in agent would.
        # Its timing is the one asked here, whatever VURDA_REPLAY_TIMING says.
        variables = cassette.replay_env(arguments.replay, timing=arguments.timing or "none")
        options["executable"] = variables.pop("VURDA_BIN")
        options["env"] = {**os.environ, **variables}
    return options


def report_failure(error: BaseException, view: View) -> None:
    # The message alone: it names what failed, whatever the exception's class.
    view.message(f"vurda: {error}")
    captured = getattr(error, "stderr", None)
    if isinstance(captured, bytes) and captured:
        lines = captured.decode("utf-8", errors="replace").splitlines()
        view.message(f"vurda: the agent's standard error, last {min(len(lines), STDERR_TAIL_LINES)} lines:")
        for line in lines[-STDERR_TAIL_LINES:]:
            view.message(f"  {escaped(line)}")


class Run:
    """One agent's run, stepped in this thread: the events, the agent's standard error,
    the signals and the reader of standard output are waited on together."""

    def __init__(self, arguments: argparse.Namespace, view: View, signals: Signals) -> None:
        self._arguments = arguments
        self._view = view
        self._signals = signals
        self._errors = ErrorLines() if arguments.stderr == "show" else None
        self._out_fd = None if view.out_gone else closes_when_reader_goes(view.out)
        self._stop_began: float | None = None
        self._killed = False
        self.interrupted = False

    def run(self) -> int:
        errors = self._errors
        try:
            target = self._arguments.stderr if errors is None else errors.write_end
            with vurda.stream(self._arguments.prompt, **stream_options(self._arguments, target)) as agent:
                if errors is not None:
                    errors.started()
                try:
                    self._follow(agent)
                except (RuntimeError, TypeError, ValueError, OSError) as error:
                    self._drain_errors()
                    report_failure(error, self._view)
                    return FAILED
                self._drain_errors()
                if self.interrupted:
                    self._view.message("vurda: interrupted; the agent was stopped")
                    return INTERRUPTED
                if self._view.out_gone:
                    return PIPE_CLOSED
                self._view.result(agent.result)
                return PIPE_CLOSED if self._view.out_gone else 0
        except (RuntimeError, TypeError, ValueError, OSError) as error:  # the start
            report_failure(error, self._view)
            return FAILED
        finally:
            if errors is not None:
                errors.close()

    def _drain_errors(self) -> None:
        """What the agent wrote before it ended is in the pipe: all of it, waiting for no later writer."""
        if self._errors is not None:
            if self._errors.read_end >= 0:
                self._errors.read(self._view)  # up to where it would wait, or to the end
            self._errors.flush(self._view)

    def _begin_stop(self, agent: vurda.Stream) -> None:
        if self._stop_began is None:
            self._stop_began = time.monotonic()
            agent._begin_stop(False)  # logged as a cancel

    def _take_signals(self, agent: vurda.Stream) -> None:
        for signum in self._signals.taken():
            if signum == signal.SIGTSTP:
                self._view.clear()
                stop_with_agent(agent)
            elif self._stop_began is None:
                self.interrupted = True
                self._begin_stop(agent)
                self._view.message(
                    f"vurda: stopping the agent (SIGTERM; SIGKILL in {self._arguments.grace:g}s, Ctrl-C: now)"
                )
            elif not self._killed:
                self._killed = True
                agent._kill()
                self._view.message("vurda: SIGKILL sent to the agent's group")

    def _stopping(self) -> str:
        assert self._stop_began is not None
        if self._killed:
            return "stopping: SIGKILL sent"
        since = time.monotonic() - self._stop_began
        return f"stopping: {since:.1f}s of {self._arguments.grace:g}s before SIGKILL (Ctrl-C: now)"

    def _follow(self, agent: vurda.Stream) -> None:
        view = self._view
        while True:
            self._take_signals(agent)
            if view.out_gone and self._stop_began is None:
                self._begin_stop(agent)
            item = agent._next_ready(WAIT, END)
            if item is END:
                return
            if item is not WAIT:
                view.event(item)
                continue
            self._wait(agent)
            if self._stop_began is not None:
                view.status(self._stopping(), at_once=True)
            else:
                view.status("waiting")

    def _wait(self, agent: vurda.Stream) -> None:
        """Until one of the stream's descriptors is ready or its time has come, a signal came,
        the agent wrote to its standard error, the reader of standard output went away, or
        the spinner's next frame is due."""
        descriptors, seconds_left = agent._wait_set()
        if self._view.terminal:
            seconds_left = SPIN_EVERY if seconds_left is None else min(seconds_left, SPIN_EVERY)
        poll = select.poll()
        for fd in (*descriptors, self._signals.read_end):
            poll.register(fd, select.POLLIN)
        if self._errors is not None and self._errors.read_end >= 0:
            poll.register(self._errors.read_end, select.POLLIN)
        if self._out_fd is not None and not self._view.out_gone:
            poll.register(self._out_fd, 0)  # only its error: the reader has gone
        timeout = None if seconds_left is None else max(seconds_left * 1000.0, 0.0)
        for fd, events in poll.poll(timeout):
            if fd == self._out_fd and events & (select.POLLERR | select.POLLHUP):
                self._view.drop_output()
            elif self._errors is not None and fd == self._errors.read_end and not self._errors.read(self._view):
                self._errors.close()


def watch(arguments: argparse.Namespace, out: typing.TextIO, err: typing.TextIO) -> int:
    for stream in (out, err):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            # A character the encoding lacks is shown as an escape, not a failure of the run.
            reconfigure(errors="backslashreplace")
    view = View(out, err, arguments.json)
    signals = Signals()
    try:
        status = Run(arguments, view, signals).run()
    finally:
        signals.restore()
    view.clear()
    return status


def main(argv: list[str] | None = None) -> int:
    try:
        arguments = parse_arguments(argv)
        return watch(arguments, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        # Before the agent started (reading the prompt) or after it was over: nothing to stop.
        return INTERRUPTED
