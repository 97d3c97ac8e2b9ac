"""The agent run to its end: one prompt and its result, and the login step."""

from typing import Any

__all__: list[str] = ["auth", "run"]

def run(
    prompt: str,
    json_events: bool | None = None,
    json_result: bool | None = None,
) -> tuple[Any, list[Any] | None]:
    """Give one prompt to the agent, wait for it to end, and return (result, events).

    The agent is started as `codex [--json-events] [--json-result] PROMPT` (VURDA_BIN names
    another program), with /dev/null as its standard input and this process's standard
    error. Its standard output is read as one JSON value per line; a line that is not JSON
    is skipped. The interpreter lock is held for the whole call, and there is no time-out.
    When VURDA_FAKE_RESULT is set, no agent starts: its text, read as JSON, is the result.

    Args:
        prompt: the text given to the agent, as its last argument.
        json_events: False leaves out `--json-events` and gives None for the events;
            None or True passes it and gives every line that parsed.
        json_result: False leaves out `--json-result`; None or True passes it.

    Returns:
        The `result` member of the last `turn.result` event that has one, and the list of
        events or None.

    Raises:
        RuntimeError: the agent could not be started, ended with a status other than 0,
            wrote output that is not UTF-8, or gave no result.
        TypeError: an argument of the wrong type.
        KeyboardInterrupt: Ctrl-C during the call, once the agent has ended.
    """

def auth(provider: str | None = None) -> None:
    """Log the agent in: start it as `codex login` and wait for it to end.

    Its standard output is discarded; its standard error is this process's. When
    VURDA_SKIP_AUTH is "1", nothing is started.

    Args:
        provider: "codex" in any ASCII case, or None for "codex".

    Raises:
        ValueError: another provider.
        RuntimeError: the agent could not be started or ended with a status other than 0.
        KeyboardInterrupt: Ctrl-C during the call, once the agent has ended.
    """
