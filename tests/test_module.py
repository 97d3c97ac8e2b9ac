"""The module as the interpreter sees it: initialisation, functions, errors."""

import importlib
import inspect
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import vurda
from vurda import _vurda


def test_module_surface():
    assert _vurda.__all__ == ["auth", "run"]
    assert _vurda.__doc__ == ""
    assert vurda.auth is _vurda.auth
    assert vurda.run is _vurda.run


@pytest.mark.parametrize(
    ("name", "signature"),
    [("auth", "(provider=None)"), ("run", "(prompt, json_events=None, json_result=None)")],
)
def test_function_records(name, signature):
    function = getattr(_vurda, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None
    assert function.__self__ is _vurda
    assert function.__module__ == _vurda.__name__
    assert function.__name__ == function.__qualname__ == name


def test_reimport_returns_the_cached_module():
    _vurda.marker = "kept"
    try:
        del sys.modules["vurda._vurda"]
        again = importlib.import_module("vurda._vurda")
        assert again is _vurda
        assert again.marker == "kept"
        assert again.__all__ == ["auth", "run"]
    finally:
        sys.modules["vurda._vurda"] = _vurda
        del _vurda.marker


def test_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    probe = textwrap.dedent(
        """
        import os, _testcapi
        import vurda._vurda
        read_end, write_end = os.pipe()
        _testcapi.run_in_subinterp(
            "import os\\n"
            "try:\\n"
            "    import vurda._vurda\\n"
            "    outcome = 'imported'\\n"
            "except ImportError as error:\\n"
            "    outcome = 'ImportError: ' + str(error)\\n"
            "os.write(%d, outcome.encode())\\n" % write_end
        )
        os.close(write_end)
        print(os.read(read_end, 1000).decode())
        """
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.strip() == "ImportError: module _vurda does not support sub-interpreters"


def test_interpreter_exception_keeps_class_message_and_traceback():
    with pytest.raises(UnicodeEncodeError) as caught:
        vurda.run("a\udc80")
    with pytest.raises(UnicodeEncodeError) as reference:
        "a\udc80".encode("utf-8")
    assert str(caught.value) == str(reference.value)
    assert caught.value.__traceback__ is not None


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None, reason="needs nm on Linux")
@pytest.mark.parametrize("name", ["_vurda", "_stream"])
def test_init_function_is_the_only_exported_symbol(name):
    # Each module has an extension file of its own, exporting its init function alone.
    module = importlib.import_module(f"vurda.{name}")
    assert Path(module.__file__).name == f"{name}.abi3.so"
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == [f"PyInit_{name}"]
