"""AgentError through Ray: the driver gets the agent's facts, not only its message.

Ray raises at its driver a subclass of the task's exception type that it builds on the
fly, which finds any attribute it lacks on the original error. The driver is a process of
its own: Ray leaves threads and descriptors behind in a process that ran it.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("ray", reason="ray is not installed (scripts/constraints.txt pins the version to use)")
# One local Ray instance at a time: each takes processors and memory of its own.
pytestmark = pytest.mark.xdist_group("ray")

DRIVER = textwrap.dedent(
    """
    import json
    import ray
    import vurda


    @ray.remote
    def fail():
        with vurda.stream("x", stderr="capture") as agent:
            list(agent)


    ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False)
    try:
        ray.get(fail.remote())
    except vurda.AgentError as error:
        print(json.dumps({
            "message": str(error.cause),
            "runtime_error": isinstance(error, RuntimeError),
            "returncode": error.returncode,
            "stderr": error.stderr.decode(),
            "cause": [error.cause.returncode, error.cause.stderr.decode()],
        }))
    finally:
        ray.shutdown()
    """
)


def test_agent_errors_keep_their_facts_through_rays_wrapping(make_agent, tmp_path):
    agent = make_agent("#!/bin/sh\necho 'out of credit' >&2\nexit 3\n")
    env = {**os.environ, "VURDA_BIN": str(agent), "RAY_USAGE_STATS_ENABLED": "0"}
    done = subprocess.run(
        [sys.executable, "-c", DRIVER], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=240
    )
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {
        "message": "codex exited with exit status: 3",
        "runtime_error": True,
        "returncode": 3,
        "stderr": "out of credit\n",
        "cause": [3, "out of credit\n"],
    }
