"""examples/ray_agents.py on a local Ray instance: events and results come back
as the agent writes them, failures are raised in the driver, and ray.cancel
leaves no process of the agent's group.

The driver is a process of its own: Ray leaves threads and descriptors behind
in a process that ran it, which the other tests would see as leaks.
"""

import contextlib
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import assert_group_gone

pytest.importorskip("ray", reason="ray is not installed (scripts/constraints.txt pins the version to use)")
# One local Ray instance at a time: each takes processors and memory of its own.
pytestmark = pytest.mark.xdist_group("ray")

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

# Runs each case with the example's task and reports it as one JSON line.
DRIVER = """
import importlib.util, json, sys
import ray

module_spec = importlib.util.spec_from_file_location("ray_agents", sys.argv[1])
example = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(example)


def drain(events):
    return [ray.get(reference) for reference in events]


def failure(prompt, timeout):
    try:
        drain(example.agent_events.remote(prompt, timeout))
    except Exception as error:
        return {"runtime_error": isinstance(error, RuntimeError), "timeout_error": isinstance(error, TimeoutError),
                "message": str(error)}
    return None


ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
report = {"talk": drain(example.agent_events.remote("talk", 60.0)),
          "fail": failure("fail", 60.0), "hang": failure("hang", 1.0)}
events = example.agent_events.remote("talk", 60.0)
ray.get(next(events))
ray.get(events.completed())  # the task is over: the cancel comes after the end
report["cancel_after_the_end"] = example.cancel("talk", events)
events = example.agent_events.remote("hang", 600.0)
report["first"] = ray.get(next(events))
report["cancelled"] = example.cancel("hang", events)
print(json.dumps(report))
ray.shutdown()
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ray-agent")
    agent = folder / "codex"
    agent.write_text(f"#!{sys.executable}\n{AGENT}")
    agent.chmod(0o755)
    driver = folder / "driver.py"
    driver.write_text(DRIVER)
    # The local instance's workers inherit the driver's environment.
    environment = dict(os.environ, VURDA_BIN=str(agent), RAY_ACCEL_ENV_VAR_OVERRIDE_ON_ZERO="0")
    done = subprocess.run(
        [sys.executable, str(driver), str(EXAMPLE)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,  # a hang guard: the instance starts in seconds
        check=False,
    )
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    yield found
    with contextlib.suppress(ProcessLookupError, KeyError, TypeError):
        os.killpg(found["first"][1]["pgid"], signal.SIGKILL)


def test_events_and_the_result_stream_back(report):
    assert report["talk"] == [
        ["event", {"type": "turn.started"}],
        ["event", {"type": "item.completed", "item": {"text": "hi"}}],
        ["event", {"type": "turn.result", "result": {"reply": "done"}}],
        ["result", {"reply": "done"}],
    ]


@pytest.mark.parametrize(
    ("prompt", "kind", "message"),
    [
        ("fail", "runtime_error", "codex exited with exit status: 3"),
        ("hang", "timeout_error", "codex ran longer than the timeout of 1 seconds"),
    ],
)
def test_a_failure_is_raised_in_the_driver(report, prompt, kind, message):
    assert report[prompt][kind]
    assert message in report[prompt]["message"]


def test_a_cancel_after_the_end_reports_the_result(report):
    assert report["cancel_after_the_end"] == "talk: it ended before the cancel, with its result {'reply': 'done'}"


def test_cancel_stops_the_agents_whole_group(report):
    kind, started = report["first"]
    assert kind == "event"
    assert report["cancelled"] == "hang: cancelled before its result came back; an agent that still ran was stopped"
    assert_group_gone(started["pgid"], slack=30.0)  # the stream's grace, and a margin against load
