"""The login operation: provider check, VURDA_SKIP_AUTH, running "login"."""

import errno
import os
import re

import pytest

import vurda

REFUSED = "Only the 'codex' provider is currently supported."
REFUSED_PATTERN = f"^{re.escape(REFUSED)}$"


@pytest.mark.parametrize(
    "call",
    [lambda: vurda.auth(), lambda: vurda.auth(None), lambda: vurda.auth(provider=None)],
    ids=["no-argument", "none", "keyword-none"],
)
def test_no_provider_runs_login(call, use_agent, recording):
    use_agent(recording.body())
    assert call() is None
    assert [start["args"] for start in recording.starts()] == [["login"]]


@pytest.mark.parametrize("provider", ["codex", "CODEX", "Codex", "cOdEx", "codeX"])
def test_codex_in_any_ascii_case_is_accepted(provider, use_agent, recording):
    use_agent(recording.body())
    assert vurda.auth(provider) is None
    assert vurda.auth(provider=provider) is None
    assert [start["args"] for start in recording.starts()] == [["login"], ["login"]]


@pytest.mark.parametrize(
    "provider",
    [
        " codex",
        "codex ",
        "",
        "codex2",
        "code",
        "openai",
        "codex\x00",  # equal up to a NUL: a C-string comparison would accept it
        "code\x00",
        "\uff43\uff4f\uff44\uff45\uff58",  # full-width "codex"
        "\uff23\uff2f\uff24\uff25\uff38",  # full-width "CODEX"
        "\u0441odex",  # Cyrillic es
        "code\u0445",  # Cyrillic ha
        "cod\u00e9x",
    ],
)
def test_other_providers_are_refused_and_nothing_starts(provider, use_agent, recording):
    use_agent(recording.body())
    with pytest.raises(ValueError, match=REFUSED_PATTERN):
        vurda.auth(provider)
    assert recording.starts() == []


@pytest.mark.parametrize("provider", [None, "codex", "not-a-provider", ""])
def test_skip_auth_returns_at_once_whatever_the_provider(provider, use_agent, recording, monkeypatch):
    use_agent(recording.body())
    monkeypatch.setenv("VURDA_SKIP_AUTH", "1")
    assert vurda.auth(provider) is None
    assert recording.starts() == []
    # Read afresh at every call.
    monkeypatch.delenv("VURDA_SKIP_AUTH")
    if provider in (None, "codex"):
        assert vurda.auth(provider) is None
        assert len(recording.starts()) == 1


def test_skip_auth_does_not_excuse_a_provider_that_is_not_text(use_agent, recording, monkeypatch):
    use_agent(recording.body())
    monkeypatch.setenv("VURDA_SKIP_AUTH", "1")
    with pytest.raises(TypeError) as raised:
        vurda.auth(42)
    assert str(raised.value) == "argument 'provider': 'int' object cannot be converted to 'PyString'"
    assert recording.starts() == []


@pytest.mark.parametrize("value", [b"true", b"01", b"", b"1 ", b" 1", b"0", b"11", b"yes", b"1\xff"], ids=repr)
def test_other_skip_values_do_not_skip(value, use_agent, recording, monkeypatch):
    use_agent(recording.body())
    monkeypatch.setitem(os.environb, b"VURDA_SKIP_AUTH", value)
    with pytest.raises(ValueError, match=REFUSED_PATTERN):
        vurda.auth("not-a-provider")
    assert recording.starts() == []
    assert vurda.auth() is None
    assert len(recording.starts()) == 1


def test_failed_login_raises_the_exit_status(use_agent):
    use_agent("import sys\nprint('login failed')\nsys.exit(1)")
    with pytest.raises(RuntimeError) as raised:
        vurda.auth("codex")
    assert str(raised.value) == "codex exited with exit status: 1"


def test_missing_agent_is_a_start_failure(tmp_path, monkeypatch):
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "no-such-agent"))
    with pytest.raises(RuntimeError) as raised:
        vurda.auth()
    assert str(raised.value) == (f"failed to execute codex: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})")


def test_user_sees_login_stderr_but_never_its_stdout(use_agent, capfd):
    use_agent(
        """
        import sys
        print("secret token on stdout")
        print("Open the browser to log in", file=sys.stderr)
        """
    )
    assert vurda.auth() is None
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == "Open the browser to log in\n"
