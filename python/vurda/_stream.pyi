from collections.abc import Mapping, Sequence
from os import PathLike
from types import TracebackType
from typing import IO, Any, Literal, final

from typing_extensions import TypeAlias

__all__: list[str] = ["AgentError", "Stream", "stream"]

# What os.fsencode takes: the working directory, and the environment's names and values.
_Path: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]
# Where the agent's standard error goes: a mode, a descriptor, or a file object's fileno().
_ErrorTarget: TypeAlias = Literal["inherit", "capture", "discard"] | int | IO[Any]

class AgentError(RuntimeError):
    returncode: int | None
    stderr: bytes | None

@final
class Stream:
    def __iter__(self) -> Stream: ...
    def __next__(self) -> Any: ...
    def __enter__(self) -> Stream: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
    def close(self) -> None: ...
    @property
    def result(self) -> Any: ...
    @property
    def pid(self) -> int | None: ...
    @property
    def returncode(self) -> int | None: ...
    @property
    def stderr(self) -> bytes | None: ...
    # The steps of AsyncStream, which waits on the event loop instead.
    def _next_ready(self, wait: object, end: object, /) -> Any: ...
    def _wait_set(self) -> tuple[tuple[int, ...], float | None]: ...
    def _begin_stop(self) -> None: ...
    def _kill(self) -> None: ...
    def _in_use_error(self) -> RuntimeError: ...

def stream(
    prompt: str,
    *,
    json_result: bool | None = None,
    timeout: float | None = None,
    idle_timeout: float | None = None,
    grace: float = 5.0,
    cwd: _Path | None = None,
    env: Mapping[_Path, _Path] | None = None,
    stderr: _ErrorTarget = "inherit",
    args: Sequence[str] = (),
    pass_fds: Sequence[int] = (),
    record: _Path | IO[bytes] | None = None,
    redact: Sequence[str] | None = None,
) -> Stream: ...
