"""Drive the codex coding agent from Python."""

import importlib.machinery
import sys
from importlib.metadata import PackageNotFoundError, version
from importlib.util import module_from_spec, spec_from_file_location

# _vurda first, so that its own refusal of a second interpreter is the one raised.
from vurda import _vurda  # isort: skip
from vurda._vurda import auth, run  # isort: skip


def _load_from_core(name: str) -> None:
    """Load the package's module `name` from _vurda's file, which holds its init function too.

    One file, so that both modules share one copy of the core's process-wide state.
    """
    qualified = f"{__name__}.{name}"
    if qualified in sys.modules:
        return
    loader = importlib.machinery.ExtensionFileLoader(qualified, _vurda.__file__)
    module_spec = spec_from_file_location(qualified, _vurda.__file__, loader=loader)
    assert module_spec is not None
    module = module_from_spec(module_spec)
    sys.modules[qualified] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[qualified]
        raise
    setattr(sys.modules[__name__], name, module)


_load_from_core("_stream")

from vurda._astream import AsyncStream, astream  # noqa: E402
from vurda._stream import AgentError, Stream, stream  # noqa: E402

try:
    __version__ = version("vurda")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["AgentError", "AsyncStream", "Stream", "astream", "auth", "run", "stream"]
