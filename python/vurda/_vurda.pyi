from typing import Any

__all__: list[str] = ["auth", "run"]

def run(
    prompt: str,
    json_events: bool | None = None,
    json_result: bool | None = None,
) -> tuple[Any, list[Any] | None]: ...
def auth(provider: str | None = None) -> None: ...
