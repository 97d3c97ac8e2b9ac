"""The demo that the quick start runs, against the example agent."""

import os
import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_demo_logs_in_answers_with_and_without_events_and_streams():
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
    lines = done.stdout.splitlines()
    streamed = [re.sub(r"^stream: \d+\.\d{3} s ", "stream: ", line) for line in lines[5:]]
    assert streamed == [
        'stream: "turn.started"',
        'stream: "item.completed"',
        'stream: "item.completed"',
        'stream: "turn.result"',
        'stream: result "Hello from the example agent."',
    ]
    assert lines[1:5] == [
        "auth: done",
        'run: result {"json_events": true, "json_result": true, "prompt": "Say hello",'
        ' "reply": "Hello from the example agent."}',
        'run: 4 events, of types ["turn.started", "item.completed", "item.completed", "turn.result"]',
        'run without events: result {"json_events": false, "json_result": true, "prompt": "Say hello",'
        ' "reply": "Hello from the example agent."}, events None',
    ]


# Each start and end logged; "Task 3", "Task 53", ... fail with a complaint on
# standard error, "Task 7" outlives its deadline.
MANY_AGENTS_AGENT = """#!/bin/sh
eval prompt=\\"\\${$#}\\"
echo start >> "$LOG"
sleep 0.05
case "$prompt" in
  "Task 7") exec sleep 60 ;;
  "Task 3" | "Task 53" | "Task 103" | "Task 153")
    echo "no credit for $prompt" >&2; echo end >> "$LOG"; exit 1 ;;
esac
echo '{"type":"turn.started"}'
echo "{\\"type\\":\\"turn.result\\",\\"result\\":\\"$prompt done\\"}"
echo end >> "$LOG"
"""


def test_many_agents_runs_them_all_within_its_limit(make_agent, tmp_path):
    agent = make_agent(MANY_AGENTS_AGENT)
    log = tmp_path / "starts.log"
    environment = dict(os.environ, VURDA_BIN=str(agent), LOG=str(log))
    done = subprocess.run(
        [
            sys.executable,
            str(EXAMPLES / "many_agents.py"),
            *("--count", "200", "--concurrency", "16", "--timeout", "3"),
        ],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    lines = done.stdout.splitlines()
    assert lines[0].startswith("195 results, 5 failures in ")
    assert lines[1:] == [
        "failed: Task 3: AgentError: codex exited with exit status: 1",
        "  no credit for Task 3",
        "failed: Task 7: TimeoutError: codex ran longer than the timeout of 3 seconds",
        "failed: Task 53: AgentError: codex exited with exit status: 1",
        "  no credit for Task 53",
        "failed: Task 103: AgentError: codex exited with exit status: 1",
        "  no credit for Task 103",
        "failed: Task 153: AgentError: codex exited with exit status: 1",
        "  no credit for Task 153",
    ]
    assert done.stderr == ""  # each agent's complaint is its own, not the host's
    running = most = 0
    for entry in log.read_text().split():
        running += 1 if entry == "start" else -1
        most = max(most, running)
    assert 1 < most <= 16
