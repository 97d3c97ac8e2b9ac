"""examples/ray_agents.py on a local Ray instance: events and results come back
as the agent writes them, failures are raised in the driver, and ray.cancel
leaves no process of the agent's group."""

import contextlib
import importlib.util
import os
import signal
import sys
from pathlib import Path

import pytest
from conftest import assert_group_gone

ray = pytest.importorskip("ray", reason="ray is not installed (scripts/constraints.txt pins the version to use)")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ray_agents.py"

# What the prompt asks: "talk" writes two events and a result, "fail" exits 3,
# "hang" says where its group is (it has a grandchild) and sleeps.
AGENT = """
import json, os, subprocess, sys, time
prompt = sys.argv[-1]
if prompt == "fail":
    sys.exit(3)
if prompt == "hang":
    subprocess.Popen(["sleep", "60"])
    print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
    time.sleep(60)
print(json.dumps({"type": "turn.started"}), flush=True)
print(json.dumps({"type": "item.completed", "item": {"text": "hi"}}), flush=True)
print(json.dumps({"type": "turn.result", "result": {"reply": "done"}}), flush=True)
"""


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The example module, on a local instance whose workers start the fake agent."""
    folder = tmp_path_factory.mktemp("ray-agent")
    agent = folder / "codex"
    agent.write_text(f"#!{sys.executable}\n{AGENT}")
    agent.chmod(0o755)
    spec = importlib.util.spec_from_file_location("ray_agents", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # The local instance's workers inherit the environment of this moment.
    saved = os.environ.get("VURDA_BIN")
    os.environ["VURDA_BIN"] = str(agent)
    os.environ.setdefault("RAY_ACCEL_ENV_VAR_OVERRIDE_ON_ZERO", "0")  # no GPUs here: no advice about them
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        yield module
    finally:
        ray.shutdown()
        if saved is None:
            os.environ.pop("VURDA_BIN", None)
        else:
            os.environ["VURDA_BIN"] = saved


def test_events_and_the_result_stream_back(example):
    items = [ray.get(reference) for reference in example.agent_events.remote("talk", 60.0)]
    assert items == [
        ("event", {"type": "turn.started"}),
        ("event", {"type": "item.completed", "item": {"text": "hi"}}),
        ("event", {"type": "turn.result", "result": {"reply": "done"}}),
        ("result", {"reply": "done"}),
    ]


@pytest.mark.parametrize(
    ("prompt", "timeout", "error", "message"),
    [
        ("fail", 60.0, RuntimeError, "codex exited with exit status: 3"),
        ("hang", 1.0, TimeoutError, "codex ran longer than the timeout of 1 seconds"),
    ],
)
def test_a_failure_is_raised_in_the_driver(example, prompt, timeout, error, message):
    with pytest.raises(error, match=message):
        for reference in example.agent_events.remote(prompt, timeout):
            ray.get(reference)


def test_cancel_stops_the_agents_whole_group(example):
    events = example.agent_events.remote("hang", 600.0)
    kind, started = ray.get(next(events))
    assert kind == "event"
    pgid = started["pgid"]
    try:
        ray.cancel(events)
        with pytest.raises((ray.exceptions.TaskCancelledError, ray.exceptions.RayTaskError)):
            for reference in events:
                ray.get(reference)
        assert_group_gone(pgid, slack=30.0)  # the stream's grace, and a margin against load
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pgid, signal.SIGKILL)
