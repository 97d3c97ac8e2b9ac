"""`astream`: the stream for asyncio, on the event loop's reader callbacks.

No Python thread per stream: the loop watches the agent's output (or, once
the stream reads it on threads of its own, their signal that something
waits) with `add_reader`, and each wake-up takes what is there without
blocking (`Stream._next_ready`).
Deadlines are the loop's timers; the stop (SIGTERM to the agent's group,
`grace`, SIGKILL, reaped) is awaited, so the loop never blocks on it.
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Mapping
from os import PathLike
from types import TracebackType
from typing import Any, Union, final

from vurda._stream import Stream, stream

__all__ = ["AsyncStream", "astream"]

# What Stream._next_ready gives when nothing is there yet, and at the end.
_WAIT = object()
_END = object()

# Waits for the agent's end once its output has ended (no descriptor to watch):
# short first, since the end mostly follows the output at once.
_FIRST_NAP = 0.0005
_LONGEST_NAP = 0.05

# The longest the loop goes without a turn while events keep being there: an
# agent that writes faster than the caller reads never needs to wait, so
# __anext__ hands the loop a turn of its own once this much time has gone.
_TURN_AFTER = 0.002

_Path = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]


@final
class AsyncStream:
    """One agent run read as it goes, for `async for`; see `astream`."""

    def __init__(self, started: Stream) -> None:
        self._stream = started
        self._nap = _FIRST_NAP
        self._turn_given = time.monotonic()

    def __aiter__(self) -> AsyncStream:
        return self

    async def __anext__(self) -> Any:
        started = self._stream
        try:
            while True:
                event = started._next_ready(_WAIT, _END)
                if event is _END:
                    raise StopAsyncIteration
                if event is not _WAIT:
                    self._nap = _FIRST_NAP
                    if time.monotonic() - self._turn_given > _TURN_AFTER:
                        await asyncio.sleep(0)
                        self._turn_given = time.monotonic()
                    return event
                await self._wait()
                self._turn_given = time.monotonic()
        except StopAsyncIteration:
            raise
        except BaseException:
            # A deadline (the stop has begun), a cancellation, a failure (the
            # agent has ended already): no agent is left behind in any case.
            await self._stop()
            raise

    async def _wait(self) -> None:
        started = self._stream
        deadline = started._deadline_in()
        fd = started._fileno()
        if fd < 0:
            nap = self._nap
            self._nap = min(nap * 2, _LONGEST_NAP)
            await asyncio.sleep(nap if deadline is None else min(nap, deadline))
            return
        loop = asyncio.get_running_loop()
        woken: asyncio.Future[None] = loop.create_future()

        def wake() -> None:
            if not woken.done():
                woken.set_result(None)

        loop.add_reader(fd, wake)
        timer = None if deadline is None else loop.call_later(deadline, wake)
        try:
            await woken
        finally:
            loop.remove_reader(fd)
            if timer is not None:
                timer.cancel()

    async def _stop(self) -> None:
        started = self._stream
        if not started._terminate():
            started.close()
            return
        try:
            nap = _FIRST_NAP
            while not started._leader_ended():
                left = started._grace_left()
                if left <= 0:
                    break
                await asyncio.sleep(min(nap, left))
                nap = min(nap * 2, _LONGEST_NAP)
        finally:
            # Also when cancelled again meanwhile: SIGKILL needs no waiting.
            started._kill()

    async def aclose(self) -> None:
        """Stop the agent if it still runs (awaiting the grace) and end the stream."""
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


def astream(
    prompt: str,
    *,
    json_result: bool | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    grace: float = 5.0,
    cwd: _Path | None = None,
    env: Mapping[_Path, _Path] | None = None,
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
        )
    )
