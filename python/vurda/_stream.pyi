"""The stream: the agent's events handed over as they arrive."""

from collections.abc import Callable, Mapping, Sequence
from os import PathLike
from types import TracebackType
from typing import IO, Any, Literal, final

from typing_extensions import TypeAlias

__all__: list[str] = ["AgentError", "Stream", "stream"]

# What os.fsencode takes: the working directory, and the environment's names and values.
_Path: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]
# The agent's environment: a mapping's key type is invariant, so each key type is its own
# mapping (as subprocess takes it), which dict(os.environ) and os.environ are.
_Environment: TypeAlias = Mapping[str, _Path] | Mapping[bytes, _Path]
# Where the agent's standard error goes: a mode (None: "inherit"), a descriptor (also
# subprocess.PIPE and subprocess.DEVNULL), or a file object's fileno().
_ErrorTarget: TypeAlias = Literal["inherit", "capture", "discard"] | int | IO[Any] | None

class AgentError(RuntimeError):
    """The agent failed.

    It exited with a status other than 0, a signal killed it, its output is
    not UTF-8, or it gave no result. ``str(error)`` is the message, the same
    as ``run`` gives for that failure.

    Its facts are instance attributes alone, never class ones: a copy made by
    pickle keeps them, and so does the subclass that Ray raises at its driver,
    which finds them on the original error.

    Args:
        *args: the message, as for any exception.
        returncode: the agent's exit code, or minus the number of the signal
            that killed it; 0 when the agent exited well but its output
            failed. vurda always sets it.
        stderr: the last bytes of the agent's standard error when the stream
            captured it (``stderr="capture"``), else None.
        skipped_lines: when the agent gave no result, the last bytes (4 KiB
            at most) of the lines of its output that were not JSON, each
            ended by a line feed, else None.
    """

    returncode: int
    stderr: bytes | None
    skipped_lines: bytes | None
    def __init__(
        self,
        *args: object,
        returncode: int = 0,
        stderr: bytes | None = None,
        skipped_lines: bytes | None = None,
    ) -> None:
        """The error with its message and the agent's facts, as vurda raises it."""

@final
class Stream:
    """One agent run read as it goes: iterate it for the events, then read its result; vurda.stream makes it."""

    def __iter__(self) -> Stream: ...
    def __next__(self) -> Any: ...
    def __enter__(self) -> Stream:
        """The stream itself, for a `with` block that closes it at its end."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None:
        """Close the stream."""
    def close(self) -> None:
        """Stop the agent if it still runs (SIGTERM to its group, SIGKILL after the grace) and end the stream."""
    @property
    def result(self) -> Any:
        """The result, once the stream has ended well."""
    @property
    def pid(self) -> int | None:
        """The agent's process id while it runs; None before it started and once it is reaped."""
    @property
    def returncode(self) -> int | None:
        """Once the agent has ended: its exit code, or minus the number of the signal that killed it; else None."""
    @property
    def stderr(self) -> bytes | None:
        """With stderr="capture": the last bytes of the agent's standard error, all of them once the stream is over;
        else None.
        """
    # The steps of AsyncStream, which waits on the event loop instead.
    def _next_ready(self, wait: object, end: object, /) -> Any:
        """The next event without waiting: `wait` when the stream must wait first (see _wait_set), `end` once it
        is over.
        """
    def _wait_set(self) -> tuple[tuple[int, ...], float | None]:
        """What the next step waits for: (descriptors to watch for reading, seconds until the next deadline or None)."""
    def _begin_stop(self, closed: bool, /) -> None:
        """Begin the stop (SIGTERM to the agent's group) without waiting for it; `closed` when the stream is
        closed (aclose), false for a cancellation.
        """
    def _stopping(self) -> bool:
        """Whether the stop has begun."""
    def _launch(self) -> None:
        """Start the agent of a prepared stream; a start failure is raised by the next step."""
    def _kill(self) -> None:
        """SIGKILL to the agent's group at once; the reap in the background."""
    def _in_use_error(self) -> RuntimeError:
        """A new RuntimeError saying that the stream is in use."""

def stream(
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
) -> Stream:
    """Start the agent on the prompt and return a Stream of its events, read as they arrive.

    The agent is started as `codex --json-events [--json-result] ARGS... PROMPT` (VURDA_BIN
    names another program), in a process group of its own. Iterate the stream for its events,
    each a JSON value made Python objects; once the iteration is over, `result` is the agent's
    result. The agent's failures are raised from the iteration as AgentError, a deadline as
    TimeoutError, a start failure as RuntimeError; each stops the agent first.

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
            "capture" keeps its last 64 KiB for `Stream.stderr` and AgentError.stderr,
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
        The Stream. Use it in a `with` block, which stops the agent if it still runs.
    """

def _prepare(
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
) -> Stream:
    """A Stream as stream() makes it, whose agent starts at its _launch() or first step."""
