from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import IO, Any, final

from vurda._stream import Stream, _ErrorTarget, _Path

__all__ = ["AsyncStream", "astream"]

@final
class AsyncStream:
    def __init__(self, started: Stream) -> None: ...
    def __aiter__(self) -> AsyncStream: ...
    async def __anext__(self) -> Any: ...
    async def aclose(self) -> None: ...
    async def __aenter__(self) -> AsyncStream: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...
    @property
    def result(self) -> Any: ...
    @property
    def pid(self) -> int | None: ...
    @property
    def returncode(self) -> int | None: ...
    @property
    def stderr(self) -> bytes | None: ...

def astream(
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
) -> AsyncStream: ...
