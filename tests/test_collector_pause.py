"""A large load runs with the cyclic garbage collector paused; the caller finds
the collector as it left it, whatever json.loads returned or raised."""

import gc
import json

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


def loads_failing_when_large(text):
    if len(text) >= 1 << 20:
        raise LoadFailed(len(text))
    return REAL_LOADS(text)


@pytest.mark.usefixtures("agent", "collector_restored")
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
@pytest.mark.parametrize("loads", [REAL_LOADS, loads_failing_when_large], ids=["loads", "loads-raising"])
def test_collector_state_survives_the_call(monkeypatch, enabled, loads):
    monkeypatch.setattr(json, "loads", loads)
    if enabled:
        gc.enable()
    else:
        gc.disable()

    if loads is loads_failing_when_large:
        with pytest.raises(LoadFailed):
            vurda.run("x", json_events=True)
    else:
        result, events = vurda.run("x", json_events=True)
        assert result == {"ok": True}
        assert len(events) == 1501
    assert gc.isenabled() is enabled
