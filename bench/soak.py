"""Soak: many calls in one process, mixing every path of `run`, `auth`, `stream` and `astream`.

    python bench/soak.py [--calls 20000] [--warmup 2000]

Every call's outcome is checked (result, or exception class and message).
After the warm-up it measures, up to the last call: growth of the resident
memory, open descriptors before and after, children left behind (running or
unreaped), and calls per second. It exits 1 when memory grew by 1 MiB or more,
or descriptors or children differ, and 2 when a call's outcome was wrong.

The agents are tiny /bin/sh scripts written into a temporary folder, so that
the time goes into starting processes and into the module, not into fakes.
"""

from __future__ import annotations

import argparse
import asyncio
import errno
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

import vurda

MiB = 1 << 20
RESULT = '{"type":"turn.result","result":{"ok":true,"n":[1,2.5,null]}}'
VARIABLES = ("VURDA_BIN", "VURDA_FAKE_RESULT", "VURDA_SKIP_AUTH")

# name -> script body after "#!/bin/sh"
AGENTS = {
    "events": "printf '%s\\n' '{\"type\":\"progress\",\"step\":1}' 'plain text' '[1,2]' '" + RESULT + "'",
    "login": "exit 0",
    "exit3": "echo '" + RESULT + "'; exit 3",
    "killed": "kill -9 $$",
    "bad_utf8": "printf 'ok\\n\\377\\n'",
    "no_result": 'echo \'{"type":"progress"}\'',
    # One event, then silence: for the stops of a stream.
    "slow": 'echo \'{"type":"progress","step":1}\'; exec sleep 10',
}


def streamed() -> tuple[object, list[object]]:
    """A stream read to its end, as run's (result, events)."""
    with vurda.stream("hi") as agent:
        events = list(agent)
    return agent.result, events


def astreamed() -> tuple[object, list[object]]:
    async def read() -> tuple[object, list[object]]:
        async with vurda.astream("hi") as agent:
            events = [event async for event in agent]
        return agent.result, events

    return asyncio.run(read())


def first_then(stop: str) -> object:
    """The first event, then the stream stopped by `stop`."""
    agent = vurda.stream("hi", grace=0)
    first = next(agent)
    if stop == "close":
        agent.close()
    else:
        del agent  # collected unclosed
    return first


def idle_stream() -> object:
    with vurda.stream("hi", idle_timeout=0.01, grace=0) as agent:
        return list(agent)


def start_failure(error_number: int) -> str:
    return f"failed to execute codex: {os.strerror(error_number)} (os error {error_number})"


class Soak:
    def __init__(self, folder: Path) -> None:
        self.bin = {}
        for name, body in AGENTS.items():
            path = folder / name
            path.write_text("#!/bin/sh\n" + body + "\n")
            path.chmod(0o755)
            self.bin[name] = str(path)
        (folder / "no_run_bit").write_text("#!/bin/sh\nexit 0\n")
        (folder / "not_a_program").write_bytes(b"\x00\x01 not a program\n")
        (folder / "not_a_program").chmod(0o755)
        (folder / "directory").mkdir()
        for name in ("no_run_bit", "not_a_program", "directory"):
            self.bin[name] = str(folder / name)
        self.bin["missing"] = str(folder / "missing")
        # Larger than one read, written at once: the stream reads it on its threads.
        self.large_events = [
            {"n": n, "text": 'caf\u00e9 \u2713 "quoted"\n' * 20, "type": "tick", f"k{n % 700}": [n, -0.5]}
            for n in range(400)
        ]
        self.large_events.append({"result": "large", "type": "turn.result"})
        large = "".join(json.dumps(event, sort_keys=True) + "\n" for event in self.large_events).encode()
        (folder / "large.jsonl").write_bytes(large)
        (folder / "large_bad.jsonl").write_bytes(large[: len(large) // 2] + b"\xff\n" + large[len(large) // 2 :])
        self.large_bad_index = len(large) // 2
        for name in ("large", "large_bad"):
            (folder / name).write_text(f"#!/bin/sh\nexec cat {folder / name}.jsonl\n")
            (folder / name).chmod(0o755)
            self.bin[name] = str(folder / name)
        self.numpy_true = None
        try:
            import numpy  # optional: only its booleans are used

            self.numpy_true = numpy.bool_(True)
        except ImportError:
            pass
        self.paths = self.make_paths()

    # Each path: (name, environment, call, expected outcome); the outcome is
    # a value, or (exception class, message or None for "any message").
    def make_paths(self) -> list[tuple[str, dict[str, str], Callable[[], object], object]]:
        result = {"n": [1, 2.5, None], "ok": True}
        events = [
            {"step": 1, "type": "progress"},
            [1, 2],
            {"result": result, "type": "turn.result"},
        ]
        b = self.bin
        paths = [
            ("success with events", {"VURDA_BIN": b["events"]}, lambda: vurda.run("hi"), (result, events)),
            (
                "success without events",
                {"VURDA_BIN": b["events"]},
                lambda: vurda.run("hi", json_events=False, json_result=False),
                (result, None),
            ),
            (
                "agent not found",
                {"VURDA_BIN": b["missing"]},
                lambda: vurda.run("hi"),
                (RuntimeError, start_failure(errno.ENOENT)),
            ),
            (
                "agent without run bit",
                {"VURDA_BIN": b["no_run_bit"]},
                lambda: vurda.run("hi"),
                (RuntimeError, start_failure(errno.EACCES)),
            ),
            (
                "agent is a directory",
                {"VURDA_BIN": b["directory"]},
                lambda: vurda.run("hi"),
                (RuntimeError, start_failure(errno.EACCES)),
            ),
            (
                "agent not a program",
                {"VURDA_BIN": b["not_a_program"]},
                lambda: vurda.run("hi"),
                (RuntimeError, start_failure(errno.ENOEXEC)),
            ),
            (
                "nul byte in prompt",
                {"VURDA_BIN": b["events"]},
                lambda: vurda.run("a\0b"),
                (RuntimeError, "failed to execute codex: nul byte found in provided data"),
            ),
            (
                "exit status",
                {"VURDA_BIN": b["exit3"]},
                lambda: vurda.run("hi"),
                (RuntimeError, "codex exited with exit status: 3"),
            ),
            (
                "killed",
                {"VURDA_BIN": b["killed"]},
                lambda: vurda.run("hi"),
                (RuntimeError, "codex exited with signal: 9 (SIGKILL)"),
            ),
            (
                "bad UTF-8",
                {"VURDA_BIN": b["bad_utf8"]},
                lambda: vurda.run("hi"),
                (RuntimeError, "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 3"),
            ),
            (
                "missing result",
                {"VURDA_BIN": b["no_result"]},
                lambda: vurda.run("hi"),
                (RuntimeError, "codex output missing turn.result payload"),
            ),
            (
                "fake result",
                {"VURDA_FAKE_RESULT": '{"b":[1,-0],"a":"x"}'},
                lambda: vurda.run("hi"),
                ({"a": "x", "b": [1, -0.0]}, None),
            ),
            (
                "fake result invalid",
                {"VURDA_FAKE_RESULT": '{"a":1,}'},
                lambda: vurda.run("hi"),
                (RuntimeError, "invalid VURDA_FAKE_RESULT: trailing comma at line 1 column 8"),
            ),
            (
                "missing prompt",
                {},
                lambda: vurda.run(),
                (TypeError, "run() missing 1 required positional argument: 'prompt'"),
            ),
            (
                "too many arguments",
                {},
                lambda: vurda.run("a", None, None, None),
                (TypeError, "run() takes from 1 to 3 positional arguments but 4 were given"),
            ),
            (
                "unexpected keyword",
                {},
                lambda: vurda.run("a", foo=1),
                (TypeError, "run() got an unexpected keyword argument 'foo'"),
            ),
            (
                "multiple values",
                {},
                lambda: vurda.run("a", prompt="b"),
                (TypeError, "run() got multiple values for argument 'prompt'"),
            ),
            (
                "prompt not text",
                {},
                lambda: vurda.run(42),
                (TypeError, "argument 'prompt': 'int' object cannot be converted to 'PyString'"),
            ),
            (
                "flag not a bool",
                {},
                lambda: vurda.run("a", json_events=1),
                (TypeError, "argument 'json_events': 'int' object cannot be converted to 'PyBool'"),
            ),
            ("prompt not encodable", {}, lambda: vurda.run("a\udc80"), (UnicodeEncodeError, None)),
            (
                "provider not text",
                {},
                lambda: vurda.auth(b"codex"),
                (TypeError, "argument 'provider': 'bytes' object cannot be converted to 'PyString'"),
            ),
            ("auth skipped", {"VURDA_SKIP_AUTH": "1"}, lambda: vurda.auth("other"), None),
            (
                "auth refused",
                {},
                lambda: vurda.auth("other"),
                (ValueError, "Only the 'codex' provider is currently supported."),
            ),
            ("auth run", {"VURDA_BIN": b["login"]}, lambda: vurda.auth("CODEX"), None),
            (
                "auth failing",
                {"VURDA_BIN": b["exit3"]},
                lambda: vurda.auth(),
                (RuntimeError, "codex exited with exit status: 3"),
            ),
        ]
        first = {"step": 1, "type": "progress"}
        paths += [
            ("stream with events", {"VURDA_BIN": b["events"]}, streamed, (result, events)),
            ("astream with events", {"VURDA_BIN": b["events"]}, astreamed, (result, events)),
            (
                "stream exit status",
                {"VURDA_BIN": b["exit3"]},
                streamed,
                (RuntimeError, "codex exited with exit status: 3"),
            ),
            (
                "stream bad UTF-8",
                {"VURDA_BIN": b["bad_utf8"]},
                streamed,
                (RuntimeError, "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 3"),
            ),
            (
                "stream missing result",
                {"VURDA_BIN": b["no_result"]},
                streamed,
                (RuntimeError, "codex output missing turn.result payload"),
            ),
            (
                "stream agent not found",
                {"VURDA_BIN": b["missing"]},
                streamed,
                (RuntimeError, start_failure(errno.ENOENT)),
            ),
            (
                "stream of a large output",
                {"VURDA_BIN": b["large"]},
                streamed,
                ("large", self.large_events),
            ),
            (
                "astream of a large output",
                {"VURDA_BIN": b["large"]},
                astreamed,
                ("large", self.large_events),
            ),
            (
                "stream of a large output, bad UTF-8 within",
                {"VURDA_BIN": b["large_bad"]},
                streamed,
                (
                    RuntimeError,
                    f"invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index {self.large_bad_index}",
                ),
            ),
            (
                "stream of a large output closed early",
                {"VURDA_BIN": b["large"]},
                lambda: first_then("close"),
                self.large_events[0],
            ),
            ("stream closed early", {"VURDA_BIN": b["slow"]}, lambda: first_then("close"), first),
            ("stream collected unclosed", {"VURDA_BIN": b["slow"]}, lambda: first_then("collect"), first),
            (
                "stream idle timeout",
                {"VURDA_BIN": b["slow"]},
                idle_stream,
                (TimeoutError, "codex wrote no output for 0.01 seconds (idle_timeout)"),
            ),
            (
                "stream argument",
                {},
                lambda: vurda.stream("hi", timeout="soon"),
                (TypeError, "argument 'timeout': 'str' object cannot be converted to 'PyFloat'"),
            ),
        ]
        if self.numpy_true is not None:
            flag = self.numpy_true
            paths.append(
                ("numpy flag", {"VURDA_BIN": b["events"]}, lambda: vurda.run("hi", json_events=flag), (result, events))
            )
        return paths

    def call(self, index: int) -> str | None:
        """Makes call number `index`; returns what went wrong, or None."""
        name, environment, function, expected = self.paths[index % len(self.paths)]
        for variable in VARIABLES:
            os.environ.pop(variable, None)
        os.environ.update(environment)
        try:
            outcome = function()
        except Exception as error:  # every outcome is compared below
            if isinstance(expected, tuple) and isinstance(expected[0], type):
                wanted_class, wanted_message = expected
                if type(error) is wanted_class and (wanted_message is None or str(error) == wanted_message):
                    return None
            return f"{name}: raised {type(error).__name__}: {error}"
        if isinstance(expected, tuple) and isinstance(expected[0], type):
            return f"{name}: returned {outcome!r}, expected {expected[0].__name__}"
        if outcome != expected:
            return f"{name}: returned {outcome!r}, expected {expected!r}"
        return None


def resident_bytes() -> int:
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:  # no /proc: the peak is the best there is
        import resource

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


def open_descriptors() -> int:
    folder = "/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"
    return len(os.listdir(folder)) - 1  # less the one listdir itself held


def children_left() -> int:
    """Children of this process, running or unreaped; zombies found are reaped."""
    left = 0
    if os.path.isdir("/proc/self/task"):
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/children") as listed:
                left += len(listed.read().split())
        return left
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return left
        if pid == 0:
            return left + 1
        left += 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="calls after the warm-up")
    parser.add_argument("--warmup", type=int, default=2000, help="calls before measuring")
    options = parser.parse_args()
    saved = {name: os.environ.get(name) for name in VARIABLES}
    wrong: list[str] = []

    with tempfile.TemporaryDirectory(prefix="vurda-soak-") as folder:
        soak = Soak(Path(folder))
        for index in range(options.warmup):
            if (problem := soak.call(index)) is not None:
                wrong.append(problem)
        gc.collect()
        memory_before, fds_before, children_before = resident_bytes(), open_descriptors(), children_left()
        started = time.perf_counter()
        for index in range(options.warmup, options.warmup + options.calls):
            if (problem := soak.call(index)) is not None:
                wrong.append(problem)
        elapsed = time.perf_counter() - started
        gc.collect()
        memory_after, fds_after, children_after = resident_bytes(), open_descriptors(), children_left()
        path_count = len(soak.paths)

    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

    growth = memory_after - memory_before
    print(f"vurda soak: {options.calls} calls after {options.warmup} warm-up calls, {path_count} paths in turn")
    memory = f"{memory_before / MiB:.1f} MiB -> {memory_after / MiB:.1f} MiB"
    print(f"  resident memory:  {memory}, growth {growth / 1024:+.0f} KiB")
    print(f"  open descriptors: {fds_before} -> {fds_after}")
    print(f"  children left:    {children_before} -> {children_after}")
    print(f"  calls per second: {options.calls / elapsed:.0f} ({elapsed:.1f} s)")
    if wrong:
        print(f"  wrong outcomes:   {len(wrong)}, the first: {wrong[0]}")
        return 2
    if growth >= MiB or fds_after != fds_before or children_after != children_before:
        print("  FAILED: memory grew by 1 MiB or more, or descriptors or children changed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
