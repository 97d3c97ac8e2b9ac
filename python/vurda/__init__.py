"""Drive the codex coding agent from Python.

`stream` and `astream` start the agent on a prompt and give its events as they
arrive; `run` gives one prompt and returns the agent's result (and its events)
once it has ended; `auth` runs the agent's login step. `AgentError` is what a
stream raises when the agent fails.
"""

from importlib.metadata import PackageNotFoundError, version

# _vurda first, so that its own refusal of a second interpreter is the one raised.
from vurda._vurda import auth, run  # isort: skip

from vurda._astream import AsyncStream, astream
from vurda._stream import AgentError, Stream, stream

try:
    __version__ = version("vurda")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["AgentError", "AsyncStream", "Stream", "astream", "auth", "run", "stream"]
