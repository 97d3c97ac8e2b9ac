"""Binding of call arguments to parameters, and their conversion."""

import contextlib
import os
import subprocess
import sys

import pytest

import vurda


class Outer:
    class Inner:
        pass


class PromptText(str):
    """A str subclass whose __str__ lies: its character data must be used."""

    def __str__(self):
        return "something else"


@contextlib.contextmanager
def raises_exactly(cls, message):
    with pytest.raises(cls) as caught:
        yield
    assert str(caught.value) == message


@pytest.fixture
def fake_result(monkeypatch):
    """Lets `run` return at once once binding and conversion have succeeded."""
    monkeypatch.setenv("VURDA_FAKE_RESULT", '"bound"')


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: vurda.run(), "run() missing 1 required positional argument: 'prompt'"),
        (lambda: vurda.run(json_events=True), "run() missing 1 required positional argument: 'prompt'"),
        (lambda: vurda.run("a", None, None, None), "run() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: vurda.auth("codex", None), "auth() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: vurda.run("a", foo=1), "run() got an unexpected keyword argument 'foo'"),
        (lambda: vurda.auth(name="codex"), "auth() got an unexpected keyword argument 'name'"),
        (lambda: vurda.run("a", prompt="b"), "run() got multiple values for argument 'prompt'"),
        (lambda: vurda.auth("codex", provider="codex"), "auth() got multiple values for argument 'provider'"),
        (lambda: vurda.run(42), "argument 'prompt': 'int' object cannot be converted to 'PyString'"),
        (lambda: vurda.run(None), "argument 'prompt': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: vurda.auth(b"codex"), "argument 'provider': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: vurda.run("a", json_events=1), "argument 'json_events': 'int' object cannot be converted to 'PyBool'"),
        (lambda: vurda.run("a", json_events=0), "argument 'json_events': 'int' object cannot be converted to 'PyBool'"),
        (
            lambda: vurda.run("a", json_result="yes"),
            "argument 'json_result': 'str' object cannot be converted to 'PyBool'",
        ),
        (
            lambda: vurda.run(Outer.Inner()),
            "argument 'prompt': 'Outer.Inner' object cannot be converted to 'PyString'",
        ),
        # The first error wins: surplus positionals, then keywords in the caller's order,
        # then missing arguments, then conversion in parameter order.
        (lambda: vurda.run(foo=1), "run() got an unexpected keyword argument 'foo'"),
        (lambda: vurda.run("a", foo=1, prompt="b"), "run() got an unexpected keyword argument 'foo'"),
        (lambda: vurda.run("a", prompt="b", foo=1), "run() got multiple values for argument 'prompt'"),
        (lambda: vurda.run(1, json_events=1), "argument 'prompt': 'int' object cannot be converted to 'PyString'"),
        (lambda: vurda.run("a", 1, "b"), "argument 'json_events': 'int' object cannot be converted to 'PyBool'"),
        (
            lambda: vurda.run("a", 1, 2, 3, foo=1),
            "run() takes from 1 to 3 positional arguments but 4 were given",
        ),
        (
            lambda: vurda.run("a", **{"\udc80x": 1}),
            "run() got an unexpected keyword argument '\ufffd\ufffd\ufffdx'",
        ),
    ],
)
def test_type_errors(call, message, fake_result):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_reworded_conversion_error_hides_its_context():
    try:
        raise KeyError("being handled")
    except KeyError:
        with pytest.raises(TypeError) as caught:
            vurda.run(42)
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__ is True


@pytest.mark.parametrize(
    "call",
    [
        lambda: vurda.run("x"),
        lambda: vurda.run("x", json_events=None, json_result=None),
        lambda: vurda.run("x", None, None),
        lambda: vurda.run("x", True, False),
        lambda: vurda.run(prompt="x", json_result=True, json_events=False),
        lambda: vurda.run(""),
        lambda: vurda.run("nul\x00inside"),
        lambda: vurda.run(PromptText("x")),
    ],
)
def test_accepted_calls(call, fake_result):
    assert call() == ("bound", None)


def test_flag_conversion_comes_before_the_environment(monkeypatch):
    monkeypatch.setenv("VURDA_FAKE_RESULT", "not json")
    with raises_exactly(TypeError, "argument 'json_result': 'str' object cannot be converted to 'PyBool'"):
        vurda.run("x", json_result="yes")


def test_unprintable_keyword_goes_to_the_unraisable_hook(monkeypatch, fake_result):
    class Key(str):
        def __str__(self):
            raise ValueError("no text for you")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(TypeError) as caught:
        vurda.run("a", **{Key("surplus"): 1})
    assert str(caught.value) == "run() got an unexpected keyword argument '<unprintable Key object>'"
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, ValueError)


class TestNumpyBooleans:
    """numpy booleans are recognised by their type's module and name, and read through __bool__."""

    @pytest.mark.parametrize("value", [True, False])
    def test_real_numpy_boolean(self, value, fake_result):
        numpy = pytest.importorskip("numpy")
        assert vurda.run("x", json_events=numpy.bool_(value), json_result=numpy.bool_(value)) == ("bound", None)

    @staticmethod
    def numpy_like(name="bool_", **namespace):
        return type(name, (), {"__module__": "numpy", **namespace})

    def test_type_without_bool_is_refused(self, fake_result):
        cls = self.numpy_like()
        instance = cls()
        instance.__bool__ = lambda: True  # an instance attribute is not a conversion
        with pytest.raises(TypeError) as caught:
            vurda.run("x", json_events=instance)
        assert str(caught.value) == (
            f"argument 'json_events': object of type '{cls}' does not define a '__bool__' conversion"
        )

    @pytest.mark.parametrize("name", ["bool_", "bool"])
    def test_bool_is_looked_up_on_the_type(self, name, fake_result):
        calls = []

        def dunder_bool(self):
            calls.append(self)
            return True

        instance = self.numpy_like(name, __bool__=dunder_bool)()
        assert vurda.run("x", json_events=instance) == ("bound", None)
        assert calls == [instance]

    def test_other_module_is_not_numpy(self, fake_result):
        cls = type("bool_", (), {"__module__": "numpyish", "__bool__": lambda self: True})
        with raises_exactly(TypeError, "argument 'json_events': 'bool_' object cannot be converted to 'PyBool'"):
            vurda.run("x", json_events=cls())

    def test_bool_returning_non_bool(self, fake_result):
        instance = self.numpy_like(__bool__=lambda self: 1)()
        with raises_exactly(TypeError, "argument 'json_result': 'int' object cannot be converted to 'PyBool'"):
            vurda.run("x", json_result=instance)

    def test_value_error_from_bool_passes_unchanged(self, fake_result):
        def dunder_bool(self):
            raise ValueError("ambiguous")

        with raises_exactly(ValueError, "ambiguous"):
            vurda.run("x", json_events=self.numpy_like(__bool__=dunder_bool)())

    def test_type_error_from_bool_is_renamed_and_keeps_its_cause(self, fake_result):
        cause = KeyError("root")

        def dunder_bool(self):
            raise TypeError("inner") from cause

        with pytest.raises(TypeError) as caught:
            vurda.run("x", json_events=self.numpy_like(__bool__=dunder_bool)())
        assert str(caught.value) == "argument 'json_events': inner"
        assert caught.value.__cause__ is cause
        assert caught.value.__suppress_context__ is True


# Python code that the conversion runs (attribute lookups on the argument's
# type) may drop what the module looks at: the argument's type, or, when a C
# caller hands over its own keyword dict, the argument itself. Each probe runs
# in a fresh interpreter in development mode, whose allocator spoils freed
# memory, so that a module reading freed objects crashes or names a wrong type.
TYPE_MOVED = """
import gc, vurda

class Collecting(str):
    # Dropped by the module once read: the old class is unreachable by then.
    def __del__(self):
        gc.collect()

class Moving(type):
    def __getattribute__(cls, name):
        if name == "__module__" and arg.__class__ is cls:
            arg.__class__ = Other
            return Collecting("numpy")
        return type.__getattribute__(cls, name)

class Other:
    pass

arg = Moving("bool_", (), {})()
del Moving
try:
    vurda.run("x", json_events=arg)
except TypeError as error:
    print(error)
"""

KEYWORDS_CLEARED = """
import ctypes, vurda

class Clearing(type):
    def __getattribute__(cls, name):
        if name == "__module__":
            keywords.clear()  # the argument's last reference
        return type.__getattribute__(cls, name)

Flag = Clearing("bool_", (), {"__module__": "numpy", "__bool__": lambda self: self.alive})
flag = Flag()
flag.alive = True
keywords = {"json_events": flag}
del flag
call = ctypes.pythonapi.PyObject_Call
call.restype = ctypes.py_object
call.argtypes = [ctypes.py_object] * 3
print(call(vurda.run, ("x",), keywords))
"""


@pytest.mark.parametrize(
    ("probe", "printed"),
    [
        (
            TYPE_MOVED,
            "argument 'json_events': object of type '<class '__main__.bool_'>' does not define a '__bool__' conversion",
        ),
        (KEYWORDS_CLEARED, "('bound', None)"),
    ],
    ids=["type-moved-and-collected", "keyword-dict-cleared"],
)
def test_conversion_holds_what_python_code_may_drop(probe, printed):
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-c", probe],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "VURDA_FAKE_RESULT": '"bound"'},
    )
    assert (done.returncode, done.stdout.strip()) == (0, printed), done.stderr
