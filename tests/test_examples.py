"""The demo that the quick start runs, against the example agent."""

import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_demo_logs_in_and_answers_with_and_without_events():
    environment = {key: value for key, value in os.environ.items() if not key.startswith("VURDA_")}
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo.py")],
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert done.stderr == "logged in (example agent)\n"
    assert done.stdout.splitlines()[1:] == [
        "auth: done",
        'run: result {"json_events": true, "json_result": true, "prompt": "Say hello",'
        ' "reply": "Hello from the example agent."}',
        'run: 4 events, of types ["turn.started", "item.completed", "item.completed", "turn.result"]',
        'run without events: result {"json_events": false, "json_result": true, "prompt": "Say hello",'
        ' "reply": "Hello from the example agent."}, events None',
    ]
