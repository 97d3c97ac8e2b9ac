"""`astream`: the stream for asyncio, on the event loop's reader callbacks.

No Python thread per stream: each step of the stream's state machine is taken
without blocking (`Stream._next_ready`); when it must wait, the loop watches
what the step names (`Stream._wait_set`: the agent's output, the reading
threads' signal that a tape waits, or the agent's end) with `add_reader`, and
its deadline with a timer. The stop (SIGTERM to the agent's group, `grace`,
SIGKILL, reaped) is walked the same way, so the loop never blocks on it.

`astream()` hands the agent's start to up to eight threads of vurda's own
(`vurda-start`, there while starts are under way), which spawn it with the
interpreter lock released, so that
many astreams started at once do not hold the loop; the first `__anext__`
awaits that start, never joining a thread.
The streams of one loop share its time: once they have kept it for a slice
since it last had a turn, each yields before it does more.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import contextlib
import os
import threading
import time
import weakref
from collections.abc import Callable, Mapping, Sequence
from os import PathLike
from types import TracebackType
from typing import IO, Any, Union, final

from vurda._stream import Stream, _prepare

__all__ = ["AsyncStream", "astream"]

# What Stream._next_ready gives when it must wait first, and at the end.
_WAIT = object()
_END = object()

# The longest the streams of one loop keep it, together, without a turn for
# the rest: an agent that writes faster than the caller reads never needs to
# wait, and many such streams would otherwise add their turns up.
_SLICE = 0.002

# Starts at once: the spawn waits for the agent's exec, most of a start.
_STARTERS = 8
# How long a start thread with nothing to start waits for more before it ends.
_STARTER_IDLE = 1.0

_Path = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]


class _Slice:
    """The time the streams of one loop have kept it since it last had a turn."""

    __slots__ = ("_loop", "began")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        """The slice of `loop`, held weakly: the slices are values of a dictionary whose keys are weak."""
        try:
            self._loop: Callable[[], asyncio.AbstractEventLoop | None] = weakref.ref(loop)
        except TypeError:  # a loop that cannot be: this slice is one stream's
            self._loop = lambda: loop
        self.began: float | None = None  # when the streams began to keep the loop, in this turn

    def spent(self) -> bool:
        """Whether the slice is over: the caller yields before it does more."""
        if self.began is None:
            loop = self._loop()
            if loop is None:
                return False
            # Callbacks scheduled now run at the loop's next turn: the slice ends there.
            self.began = time.monotonic()
            loop.call_soon(self._end)
            return False
        return time.monotonic() - self.began > _SLICE

    def _end(self) -> None:
        """The loop had its turn: the next slice begins with the next stream's step."""
        self.began = None


_slices: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Slice] = weakref.WeakKeyDictionary()


def _slice_of(loop: asyncio.AbstractEventLoop) -> _Slice:
    """The slice that the streams of `loop` share."""
    try:
        found = _slices.get(loop)
    except TypeError:  # a loop that cannot be referred to weakly has a slice per stream
        return _Slice(loop)
    if found is None:
        found = _slices[loop] = _Slice(loop)
    return found


class _Starters:
    """The start threads, up to _STARTERS: each ends once it has had nothing to start for
    _STARTER_IDLE seconds, so that no idle thread of vurda's stays in the process (a later fork
    would share it with the child), while a burst of starts reuses them. Daemon threads: exit
    waits for none (one inside a start at exit is stopped there, as every stream is)."""

    def __init__(self) -> None:
        """No thread yet: they are made as starts come."""
        self._lock = threading.Lock()
        self._work_came = threading.Condition(self._lock)
        self._work: collections.deque[tuple[concurrent.futures.Future[None], Stream]] = collections.deque()
        self._threads = 0
        self._idle = 0

    def start(self, prepared: Stream) -> concurrent.futures.Future[None] | None:
        """The start of `prepared` on a start thread; None when none can take it (exit under way)."""
        start: concurrent.futures.Future[None] = concurrent.futures.Future()
        with self._lock:
            self._work.append((start, prepared))
            self._work_came.notify()
            # The first thread only: the others are made by the start threads, off the loop.
            first = self._threads == 0
            if first:
                self._threads = 1
        if first and not self._another_thread():
            with self._lock:
                self._work.remove((start, prepared))
            return None
        return start

    def _another_thread(self) -> bool:
        """Starts a thread already counted, the lock not held (a start waits for the thread to
        run); False, and uncounted, when none can be made (interpreter exit)."""
        thread = threading.Thread(target=self._serve, name="vurda-start", daemon=True)
        try:
            thread.start()
        except RuntimeError:
            with self._lock:
                self._threads -= 1
            return False
        return True

    def _serve(self) -> None:
        """A start thread's life: starts the prepared streams handed to it, until it has been idle too long."""
        while True:
            with self._lock:
                while not self._work:
                    self._idle += 1
                    self._work_came.wait(_STARTER_IDLE)
                    self._idle -= 1
                    if not self._work:
                        self._threads -= 1
                        return
                start, prepared = self._work.popleft()
                more = bool(self._work) and self._idle == 0 and self._threads < _STARTERS
                if more:
                    self._threads += 1
            if more:
                self._another_thread()
            if start.set_running_or_notify_cancel():
                try:
                    prepared._launch()
                except BaseException as error:  # the start's caller raises it
                    start.set_exception(error)
                else:
                    start.set_result(None)
            # Before the wait for more: a stream dropped now stops its agent at once.
            del start, prepared


_starters = _Starters()


def _starters_of_the_child() -> None:
    """New start threads for a forked child, which has none of its parent's, one of which may have held the lock."""
    global _starters
    _starters = _Starters()


os.register_at_fork(after_in_child=_starters_of_the_child)


def _start_off_the_loop(prepared: Stream) -> concurrent.futures.Future[None] | None:
    """The start of `prepared` on a start thread; None when none can take it."""
    return _starters.start(prepared)


class _Watch:
    """One wait on the loop: readers on descriptors and a timer, all removed together."""

    def __init__(self, loop: asyncio.AbstractEventLoop, descriptors: tuple[int, ...], seconds: float | None) -> None:
        """Watches `descriptors` for reading, and `seconds` (None: no timer), on `loop`."""
        self._loop = loop
        self._descriptors = descriptors
        self.woken: asyncio.Future[None] = loop.create_future()
        for fd in descriptors:
            loop.add_reader(fd, self.wake)
        self._timer = None if seconds is None else loop.call_later(seconds, self.wake)

    def wake(self) -> None:
        """Ends the wait: a descriptor is readable, the time is over, or aclose() came."""
        if not self.woken.done():
            self.woken.set_result(None)

    def remove(self) -> None:
        """Removes every callback; the stream may close the descriptors after this."""
        for fd in self._descriptors:
            self._loop.remove_reader(fd)
        self._descriptors = ()
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None


@final
class AsyncStream:
    """One agent run read as it goes, for `async for`; see `astream`."""

    def __init__(self, started: Stream) -> None:
        """Drive `started` (a stream made by vurda._stream._prepare) on the running event loop."""
        self._stream = started
        self._slice: _Slice | None = None
        self._reader: asyncio.Task[Any] | None = None  # the task inside __anext__
        self._watch: _Watch | None = None
        self._closed = False  # aclose() began: a waiting __anext__ ends
        # The start of a stream that is only prepared, until this side knows it is over.
        self._start = _start_off_the_loop(started)
        if self._start is None:
            started._launch()  # no start thread to take it: here
        self._starting: asyncio.Future[None] | None = None  # _start on the loop, while awaited
        self._abandoned = False  # cancelled during the start: the start thread kills the agent once started
        self._stopping: asyncio.Future[None] | None = None  # the one stop, however many tasks await it
        self._failure: BaseException | None = None  # what the stop found, for the reader to raise
        self._failing = False  # aclose() came while a failure's stop was under way

    def _slice_spent(self) -> bool:
        """Whether the streams of this loop have kept it for their slice: this one yields first."""
        if self._slice is None:
            self._slice = _slice_of(asyncio.get_running_loop())
        return self._slice.spent()

    def __aiter__(self) -> AsyncStream:
        """The stream itself: `async for` awaits its events."""
        return self

    async def __anext__(self) -> Any:
        """The next event, awaited on the event loop; StopAsyncIteration at the end."""
        if self._reader is not None:
            raise self._stream._in_use_error()
        if self._closed:
            raise StopAsyncIteration
        try:
            if self._start is not None:
                await self._awaited(self._started())
            shared = self._slice
            # Inline, the common case: the slice is open and not spent.
            if shared is None or shared.began is None or time.monotonic() - shared.began > _SLICE:
                await self._awaited(self._turn_when_spent())
            # An event that is there already is handed over without a suspension,
            # so no other task can come in meanwhile.
            event = self._stream._next_ready(_WAIT, _END)
            if event is _WAIT:
                return await self._awaited(self._wait_for_event())
            if event is _END:
                raise StopAsyncIteration
            return event
        except StopAsyncIteration:
            raise
        except BaseException:
            # A cancellation, or a failure (whose stop is done already): no
            # agent is left behind in any case.
            if not self._closed:
                await self._stop()
            raise

    async def _turn_when_spent(self) -> None:
        """Gives the loop turns while the slice is spent: also after its turn, since the stream that
        came first there may have spent it again."""
        while self._slice_spent():
            await self._turn()

    async def _turn(self) -> None:
        """Gives the loop a turn; raises StopAsyncIteration if aclose() came meanwhile."""
        await asyncio.sleep(0)
        if self._closed:
            raise StopAsyncIteration

    async def _started(self) -> None:
        """Until the start thread is out of the stream: awaited, never joined. Cancelled
        meanwhile, the start thread kills the agent once it has started it."""
        start = self._start
        if start is None:
            return
        if not start.done():
            if self._starting is None:
                self._starting = asyncio.wrap_future(start)
            try:
                await asyncio.wait({self._starting})
            except BaseException:
                if not start.done():
                    self._abandon(start)
                raise
        self._start = None
        if self._closed:
            # aclose() came meanwhile, and stops the agent.
            raise StopAsyncIteration

    def _abandon(self, start: concurrent.futures.Future[None]) -> None:
        """Leaves a start cancelled on the loop to its thread, which kills the agent once started."""
        prepared = self._stream
        self._abandoned = True
        self._closed = True
        start.add_done_callback(lambda _: prepared._kill())
        if self._starting is not None:
            # Nothing is set on a loop that may be closed by the time the start ends.
            self._starting.cancel()

    async def _awaited(self, waiting: Any) -> Any:
        """Awaits `waiting` as this task's turn on the stream: another task's __anext__ is refused meanwhile."""
        self._reader = asyncio.current_task()
        try:
            return await waiting
        finally:
            self._reader = None

    async def _wait_for_event(self) -> Any:
        """The next event, waiting on the loop for what each step needs; StopAsyncIteration at the end."""
        started = self._stream
        while True:
            await self._wait()
            if self._closed:
                # aclose() from another task: it stops the agent. A failure
                # whose stop was under way (a timeout) is still this task's.
                if self._failing:
                    await self._stop()
                    failure, self._failure = self._failure, None
                    if failure is not None:
                        raise failure
                raise StopAsyncIteration
            await self._turn_when_spent()
            event = started._next_ready(_WAIT, _END)
            if event is _END:
                raise StopAsyncIteration
            if event is not _WAIT:
                return event

    async def _wait(self) -> None:
        """Until what the stream's next step waits for is there (a descriptor, a deadline), or aclose()."""
        descriptors, seconds = self._stream._wait_set()
        watch = _Watch(asyncio.get_running_loop(), descriptors, seconds)
        self._watch = watch
        try:
            await watch.woken
        finally:
            watch.remove()
            if self._watch is watch:
                self._watch = None

    def _wake_reader(self) -> None:
        """Ends another task's wait at once, its callbacks removed before anything is closed."""
        watch = self._watch
        if watch is not None:
            watch.remove()
            watch.wake()

    async def _stop(self) -> None:
        """The stream's one stop, however many tasks ask for it: each awaits the same, none
        begins a second (whose waits would take the first one's descriptors from the loop)."""
        if self._stopping is None:
            self._stopping = asyncio.ensure_future(self._stop_once())
        try:
            await asyncio.shield(self._stopping)
        except BaseException:
            # Cancelled meanwhile: SIGKILL now, the rest in the background;
            # the loop lets go of the descriptors before they close.
            self._wake_reader()
            self._stream._kill()
            raise

    async def _stop_once(self) -> None:
        """Stops the agent (SIGTERM, the grace awaited, SIGKILL), unless its start thread does."""
        if self._start is not None:
            with contextlib.suppress(StopAsyncIteration):  # aclose() is here
                await self._started()
        if self._abandoned:
            return  # the start thread kills the agent
        started = self._stream
        started._begin_stop(self._closed)  # aclose(), or a cancelled task
        try:
            while started._next_ready(_WAIT, _END) is not _END:
                await self._wait()
        except Exception as failure:  # a failure whose stop was under way: the reader's to raise
            self._failure = failure
        finally:
            started._kill()  # nothing left to stop by now, unless cancelled

    async def aclose(self) -> None:
        """Stop the agent if it still runs (awaiting the grace) and end the stream."""
        if not self._closed:
            self._failing = self._start is None and self._stream._stopping()
        self._closed = True
        self._wake_reader()
        await self._stop()

    async def __aenter__(self) -> AsyncStream:
        """The stream itself, for an `async with` block that closes it at its end."""
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Close the stream (aclose)."""
        await self.aclose()

    @property
    def result(self) -> Any:
        """The result, once the stream has ended well."""
        return self._stream.result

    def _start_under_way(self) -> bool:
        """Whether a start thread is still starting the agent (and inside the stream)."""
        return self._start is not None and not self._start.done()

    @property
    def pid(self) -> int | None:
        """The agent's process id while it runs; None before it started and once it is reaped."""
        return None if self._start_under_way() else self._stream.pid

    @property
    def returncode(self) -> int | None:
        """Once the agent has ended: its exit code, or minus the number of the signal that killed it."""
        return None if self._start_under_way() else self._stream.returncode

    @property
    def stderr(self) -> bytes | None:
        """With stderr="capture": the last bytes of the agent's standard error; else None."""
        return None if self._start_under_way() else self._stream.stderr


def astream(
    prompt: str,
    *,
    json_result: bool | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    grace: float = 5.0,
    cwd: _Path | None = None,
    env: Mapping[str, _Path] | Mapping[bytes, _Path] | None = None,
    stderr: str | int | IO[Any] | None = "inherit",
    args: Sequence[str] = (),
    pass_fds: Sequence[int] = (),
    executable: _Path | None = None,
    leave_group: bool = False,
    record: _Path | IO[bytes] | None = None,
    redact: Sequence[str] | Callable[[bytes], bytes] | None = None,
) -> AsyncStream:
    """Start the agent on the prompt and return an AsyncStream of its events, for asyncio.

    The arguments, the events, the result and the errors are those of `vurda.stream`; the
    agent is started on a thread of vurda's own, and the first `__anext__` awaits that
    start, so that the event loop never waits. Everything the start needs (the program, the
    environment, copies of the descriptors) is fixed here, at the call.

    Args:
        prompt: the text given to the agent, as its last argument.
        json_result: False leaves out `--json-result`; None or True passes it.
        timeout: seconds for the whole run, or None for no limit; when they pass, the agent
            is stopped and TimeoutError raised.
        idle_timeout: seconds the agent may write nothing, or None for no limit; likewise.
        grace: seconds a stop waits for the agent after SIGTERM to its group, before SIGKILL
            (finite, 0 or more).
        cwd: the agent's working directory (a path), or None for this process's.
        env: the agent's whole environment (names and values as str, bytes or paths), or None
            to inherit this process's.
        stderr: where the agent's standard error goes: "inherit" (or None) this process's,
            "capture" keeps its last 64 KiB for `AsyncStream.stderr` and AgentError.stderr,
            "discard" drops it; or a descriptor, or a file object with a fileno().
            subprocess.PIPE means "capture" and subprocess.DEVNULL "discard".
        args: the agent's own options (a sequence of str), given before the prompt.
        pass_fds: descriptors that stay open in the agent besides 0, 1 and 2.
        executable: the program to start (a path, or a name found along PATH now), or None
            for VURDA_BIN's, else codex.
        leave_group: True leaves running what the agent started in its group once the agent
            has ended; by default those processes are stopped as a stop would.
        record: a cassette to record the run in (a path, or a file open for writing bytes), or
            None; see docs/cassettes.md.
        redact: regular expressions whose matches are replaced in what is recorded; or a
            function given each line (bytes, without its newline) and each argument, returning
            the bytes to record, called on the thread that steps the stream; or None.

    Returns:
        The AsyncStream. Use it in an `async with` block, which stops the agent if it still runs.
    """
    return AsyncStream(
        _prepare(
            prompt,
            json_result=json_result,
            timeout=timeout,
            idle_timeout=idle_timeout,
            grace=grace,
            cwd=cwd,
            env=env,
            stderr=stderr,
            args=args,
            pass_fds=pass_fds,
            executable=executable,
            leave_group=leave_group,
            record=record,
            redact=redact,
        )
    )
