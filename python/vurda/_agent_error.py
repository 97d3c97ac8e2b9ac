"""The error a stream raises when its agent fails."""

from typing import Optional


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
    stderr: Optional[bytes]
    skipped_lines: Optional[bytes]

    def __init__(
        self,
        *args: object,
        returncode: int = 0,
        stderr: Optional[bytes] = None,
        skipped_lines: Optional[bytes] = None,
    ) -> None:
        """The error with its message and the agent's facts, as vurda raises it."""
        super().__init__(*args)
        self.returncode = returncode
        self.stderr = stderr
        self.skipped_lines = skipped_lines


AgentError.__module__ = "vurda"
