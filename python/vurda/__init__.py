"""Drive the codex coding agent from Python."""

from importlib.metadata import PackageNotFoundError, version

from vurda._vurda import auth, run

try:
    __version__ = version("vurda")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["auth", "run"]
