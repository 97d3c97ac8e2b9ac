from collections.abc import Mapping
from os import PathLike
from types import TracebackType
from typing import Any, final

from typing_extensions import TypeAlias

__all__: list[str] = ["Stream", "stream"]

# What os.fsencode takes: the working directory, and the environment's names and values.
_Path: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]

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
) -> Stream: ...
