"""The module never touches the cyclic garbage collector: json.loads is partly
Python code, during which other threads run, so a switch of the collector
would be seen by them and by a replaced json.loads."""

import gc
import json
import threading

import pytest

import vurda

# Over 1 MiB of events, so that their load is a large one.
EVENT = '{"type":"progress","text":"' + "x" * 1000 + '"}'
STREAM = "\n".join([EVENT] * 1500 + ['{"type":"turn.result","result":{"ok":true}}']) + "\n"


REAL_LOADS = json.loads


class LoadFailed(Exception):
    pass


@pytest.fixture
def collector_restored():
    """Puts the collector back as it was, should a test leave it otherwise."""
    was_enabled = gc.isenabled()
    yield
    if was_enabled:
        gc.enable()
    else:
        gc.disable()


@pytest.fixture
def agent(use_agent):
    use_agent(f"import sys\nsys.stdout.write({STREAM!r})\n", name="stand-in-agent")


@pytest.mark.usefixtures("agent", "collector_restored")
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
@pytest.mark.parametrize("raising", [False, True], ids=["loads", "loads-raising"])
def test_loads_sees_the_collector_as_the_caller_left_it(monkeypatch, enabled, raising):
    seen = []

    def loads(text):
        seen.append(gc.isenabled())
        if raising and len(text) >= 1 << 20:
            raise LoadFailed(len(text))
        return REAL_LOADS(text)

    monkeypatch.setattr(json, "loads", loads)
    if enabled:
        gc.enable()
    else:
        gc.disable()

    if raising:
        with pytest.raises(LoadFailed):
            vurda.run("x", json_events=True)
    else:
        result, events = vurda.run("x", json_events=True)
        assert result == {"ok": True}
        assert len(events) == 1501
    assert seen == [enabled, enabled]
    assert gc.isenabled() is enabled


@pytest.mark.usefixtures("agent", "collector_restored")
def test_a_thread_switching_the_collector_off_during_a_large_load_keeps_it_off(monkeypatch):
    def loads(text):
        # Another thread runs while loads does, as it can during the real one.
        if len(text) >= 1 << 20:
            switcher = threading.Thread(target=gc.disable)
            switcher.start()
            switcher.join()
        return REAL_LOADS(text)

    monkeypatch.setattr(json, "loads", loads)
    gc.enable()
    result, events = vurda.run("x", json_events=True)
    assert (result, len(events)) == ({"ok": True}, 1501)
    assert gc.isenabled() is False
