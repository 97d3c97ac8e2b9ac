"""Drive the codex coding agent from Python."""

from importlib.metadata import PackageNotFoundError, version

# _vurda first, so that its own refusal of a second interpreter is the one raised.
from vurda._vurda import auth, run  # isort: skip

from vurda._astream import AsyncStream, astream
from vurda._stream import Stream, stream

try:
    __version__ = version("vurda")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["AsyncStream", "Stream", "astream", "auth", "run", "stream"]
