"""`astream`: the stream for asyncio, on the event loop's reader callbacks.

No Python thread per stream: each step of the stream's state machine is taken
without blocking (`Stream._next_ready`); when it must wait, the loop watches
what the step names (`Stream._wait_set`: the agent's output, the reading
threads' signal that a tape waits, or the agent's end) with `add_reader`, and
its deadline with a timer. The stop (SIGTERM to the agent's group, `grace`,
SIGKILL, reaped) is walked the same way, so the loop never blocks on it.
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Mapping, Sequence
from os import PathLike
from types import TracebackType
from typing import IO, Any, Union, final

from vurda._stream import Stream, stream

__all__ = ["AsyncStream", "astream"]

# What Stream._next_ready gives when it must wait first, and at the end.
_WAIT = object()
_END = object()

# The longest the loop goes without a turn while events keep being there: an
# agent that writes faster than the caller reads never needs to wait, so
# __anext__ hands the loop a turn of its own once this much time has gone.
_TURN_AFTER = 0.002

_Path = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]


class _Watch:
    """One wait on the loop: readers on descriptors and a timer, all removed together."""

    def __init__(self, loop: asyncio.AbstractEventLoop, descriptors: tuple[int, ...], seconds: float | None) -> None:
        self._loop = loop
        self._descriptors = descriptors
        self.woken: asyncio.Future[None] = loop.create_future()
        for fd in descriptors:
            loop.add_reader(fd, self.wake)
        self._timer = None if seconds is None else loop.call_later(seconds, self.wake)

    def wake(self) -> None:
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
        self._stream = started
        self._turn_given = time.monotonic()
        self._reader: asyncio.Task[Any] | None = None  # the task inside __anext__
        self._watch: _Watch | None = None
        self._closed = False  # aclose() began: a waiting __anext__ ends

    def __aiter__(self) -> AsyncStream:
        return self

    async def __anext__(self) -> Any:
        if self._reader is not None:
            raise self._stream._in_use_error()
        if self._closed:
            raise StopAsyncIteration
        try:
            # An event that is there already is handed over without a suspension,
            # so no other task can come in meanwhile.
            event = self._stream._next_ready(_WAIT, _END)
            if event is _WAIT:
                return await self._awaited(self._wait_for_event())
            if event is _END:
                raise StopAsyncIteration
            if time.monotonic() - self._turn_given > _TURN_AFTER:
                await self._awaited(asyncio.sleep(0))
                self._turn_given = time.monotonic()
            return event
        except StopAsyncIteration:
            raise
        except BaseException:
            # A cancellation, or a failure (whose stop is done already): no
            # agent is left behind in any case.
            if not self._closed:
                await self._stop()
            raise

    async def _awaited(self, waiting: Any) -> Any:
        """Awaits `waiting` as this task's turn on the stream: another task's __anext__ is refused meanwhile."""
        self._reader = asyncio.current_task()
        try:
            return await waiting
        finally:
            self._reader = None

    async def _wait_for_event(self) -> Any:
        started = self._stream
        while True:
            await self._wait()
            self._turn_given = time.monotonic()
            if self._closed:
                # aclose() from another task: it stops the agent.
                raise StopAsyncIteration
            event = started._next_ready(_WAIT, _END)
            if event is _END:
                raise StopAsyncIteration
            if event is not _WAIT:
                return event

    async def _wait(self) -> None:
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
        started = self._stream
        started._begin_stop()
        try:
            while started._next_ready(_WAIT, _END) is not _END:
                await self._wait()
        finally:
            # Also when cancelled meanwhile: SIGKILL, and the rest in the background.
            started._kill()

    async def aclose(self) -> None:
        """Stop the agent if it still runs (awaiting the grace) and end the stream."""
        self._closed = True
        self._wake_reader()
        await self._stop()

    async def __aenter__(self) -> AsyncStream:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    @property
    def result(self) -> Any:
        """The result, once the stream has ended well."""
        return self._stream.result

    @property
    def pid(self) -> int | None:
        """The agent's process id while it runs; None before it started and once it is reaped."""
        return self._stream.pid

    @property
    def returncode(self) -> int | None:
        """Once the agent has ended: its exit code, or minus the number of the signal that killed it."""
        return self._stream.returncode

    @property
    def stderr(self) -> bytes | None:
        """With stderr="capture": the last bytes of the agent's standard error; else None."""
        return self._stream.stderr


def astream(
    prompt: str,
    *,
    json_result: bool | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    grace: float = 5.0,
    cwd: _Path | None = None,
    env: Mapping[_Path, _Path] | None = None,
    stderr: str | int | IO[Any] = "inherit",
    args: Sequence[str] = (),
    pass_fds: Sequence[int] = (),
) -> AsyncStream:
    """Start the agent on the prompt; iterate the result with `async for`.

    The arguments, events, result and errors are `stream`'s.
    """
    return AsyncStream(
        stream(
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
        )
    )
