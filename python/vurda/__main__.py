"""`python -m vurda PROMPT`: one agent run, watched from a terminal.

A line per event (its time since the start, its type and a short summary),
and on a terminal a spinner with the time while the agent is silent; the
result at the end. `--json` writes each event as one JSON line instead, for
jq and the like. Without a terminal there is no spinner and no control
character at all: what the agent wrote is shown with its control characters
escaped, on a terminal too, so that an agent cannot move the cursor or
retitle the window.

Exit status: 0 when the run ended well, 1 when it failed (the message, and
the tail of the agent's standard error when it was captured, on standard
error), 130 after Ctrl-C, which stops the agent's whole process group.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import threading
import time
import typing

import vurda

SPINNER = "|/-\\"
SPIN_EVERY = 0.1  # seconds between two frames
SILENT_AFTER = 0.3  # seconds without an event before the spinner shows
PIPE_WIDTH = 120  # a summary's width without a terminal
STDERR_TAIL_LINES = 20  # of the captured standard error, shown after a failure
INTERRUPTED = 130  # what a shell reports for a command that SIGINT ended


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text!r}")
    return value


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m vurda", description="Run the agent on PROMPT and watch it.")
    parser.add_argument("--timeout", type=positive_seconds, metavar="S", help="stop the agent after S seconds")
    parser.add_argument(
        "--idle-timeout", type=positive_seconds, metavar="S", help="stop the agent after S seconds without output"
    )
    parser.add_argument("--json", action="store_true", help="write the events as JSON lines")
    parser.add_argument(
        "--stderr",
        choices=("inherit", "capture", "discard"),
        default="inherit",
        help="the agent's standard error: shown as it comes (the default), kept to show after a failure, or dropped",
    )
    parser.add_argument("prompt", metavar="PROMPT")
    return parser.parse_args(argv)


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


def clipped(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(width - 3, 0)] + "..."


class View:
    """The lines of one run; on a terminal, the spinner between them."""

    def __init__(self, out: typing.TextIO, terminal: bool) -> None:
        self._out = out
        self._terminal = terminal
        self._started = time.monotonic()
        self._last_event = self._started
        self._lock = threading.Lock()
        self._spinning = False
        self._done = threading.Event()
        self._spinner: threading.Thread | None = None
        if terminal:
            self._spinner = threading.Thread(target=self._spin, name="vurda-spinner", daemon=True)
            self._spinner.start()

    def elapsed(self) -> float:
        return time.monotonic() - self._started

    def _width(self) -> int:
        return shutil.get_terminal_size((PIPE_WIDTH + 20, 24)).columns if self._terminal else PIPE_WIDTH + 20

    def _clear_spinner(self) -> None:
        if self._spinning:
            self._out.write("\r\x1b[K")
            self._spinning = False

    def _spin(self) -> None:
        frame = 0
        while not self._done.wait(SPIN_EVERY):
            with self._lock:
                now = time.monotonic()
                if now - self._last_event < SILENT_AFTER:
                    continue
                self._out.write(f"\r\x1b[K{SPINNER[frame % len(SPINNER)]} {now - self._started:6.1f}s  waiting")
                self._out.flush()
                self._spinning = True
                frame += 1

    def line(self, text: str) -> None:
        with self._lock:
            self._clear_spinner()
            self._out.write(text + "\n")
            self._out.flush()
            self._last_event = time.monotonic()

    def event(self, event: typing.Any) -> None:
        kind, rest = summary(event)
        head = f"{self.elapsed():7.2f}s  {escaped(kind)}"
        self.line(clipped(f"{head}  {escaped(rest)}" if rest else head, self._width() - 1))

    def close(self) -> None:
        self._done.set()
        if self._spinner is not None:
            self._spinner.join()
        with self._lock:
            self._clear_spinner()
            self._out.flush()


def stream_options(arguments: argparse.Namespace) -> dict[str, typing.Any]:
    return {"timeout": arguments.timeout, "idle_timeout": arguments.idle_timeout, "stderr": arguments.stderr}


def report_failure(error: BaseException, err: typing.TextIO) -> None:
    # The message alone: it names what failed, whatever the exception's class.
    err.write(f"vurda: {error}\n")
    captured = getattr(error, "stderr", None)
    if isinstance(captured, bytes) and captured:
        lines = captured.decode("utf-8", errors="replace").splitlines()
        err.write(f"vurda: the agent's standard error, last {min(len(lines), STDERR_TAIL_LINES)} lines:\n")
        for line in lines[-STDERR_TAIL_LINES:]:
            err.write(f"  {escaped(line)}\n")
    err.flush()


def watch(arguments: argparse.Namespace, out: typing.TextIO, err: typing.TextIO) -> int:
    terminal = not arguments.json and out.isatty()
    view = None if arguments.json else View(out, terminal)
    try:
        with vurda.stream(arguments.prompt, **stream_options(arguments)) as agent:
            for event in agent:
                if view is None:
                    out.write(json.dumps(event, ensure_ascii=False) + "\n")
                    out.flush()
                else:
                    view.event(event)
        result = agent.result
    except KeyboardInterrupt:
        # The stream has stopped the agent's group by now.
        if view is not None:
            view.close()
        err.write("vurda: interrupted; the agent was stopped\n")
        return INTERRUPTED
    except (RuntimeError, TypeError, ValueError, OSError) as error:
        if view is not None:
            view.close()
        report_failure(error, err)
        return 1
    if view is not None:
        view.close()
        out.write(f"{view.elapsed():7.2f}s  result: {escaped(json.dumps(result, ensure_ascii=False))}\n")
        out.flush()
    return 0


def main(argv: list[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    try:
        return watch(arguments, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        # After the stream was over (while the result was shown): nothing to stop.
        return INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more is shown, and no
        # second error when the interpreter flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
