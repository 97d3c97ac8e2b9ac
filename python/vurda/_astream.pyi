"""The stream for asyncio: the agent's events handed over on the event loop."""

from collections.abc import Callable, Sequence
from types import TracebackType
from typing import IO, Any, final

from vurda._stream import Stream, _Environment, _ErrorTarget, _Path

__all__ = ["AsyncStream", "astream"]

@final
class AsyncStream:
    """One agent run read as it goes, for `async for`; see `astream`."""

    def __init__(self, started: Stream) -> None:
        """Drive `started` (a stream made by vurda._stream._prepare) on the running event loop."""
    def __aiter__(self) -> AsyncStream:
        """The stream itself: `async for` awaits its events."""
    async def __anext__(self) -> Any:
        """The next event, awaited on the event loop; StopAsyncIteration at the end."""
    async def aclose(self) -> None:
        """Stop the agent if it still runs (awaiting the grace) and end the stream."""
    async def __aenter__(self) -> AsyncStream:
        """The stream itself, for an `async with` block that closes it at its end."""
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Close the stream (aclose)."""
    @property
    def result(self) -> Any:
        """The result, once the stream has ended well."""
    @property
    def pid(self) -> int | None:
        """The agent's process id while it runs; None before it started and once it is reaped."""
    @property
    def returncode(self) -> int | None:
        """Once the agent has ended: its exit code, or minus the number of the signal that killed it."""
    @property
    def stderr(self) -> bytes | None:
        """With stderr="capture": the last bytes of the agent's standard error; else None."""

def astream(
    prompt: str,
    *,
    json_result: bool | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    grace: float = 5.0,
    cwd: _Path | None = None,
    env: _Environment | None = None,
    stderr: _ErrorTarget = "inherit",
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
