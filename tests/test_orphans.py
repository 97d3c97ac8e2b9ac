"""No orphan when the host dies: a stream's agent is stopped when the process
that started it is killed, whichever thread started the stream and whether
that thread still lives.

A host process starts a stream whose agent (with a grandchild) stays silent,
says where the agent's group is, and waits; the test SIGKILLs the host and
watches the group.
"""

import contextlib
import json
import os
import signal
import subprocess
import sys

import pytest
from conftest import assert_group_gone

SILENT_AGENT = """
import json, os, subprocess, time
subprocess.Popen(["sleep", "60"])
print(json.dumps({"type": "started", "pgid": os.getpgrp()}), flush=True)
time.sleep(60)
"""

HOST = """
import json, sys, threading, time
import vurda

def follow():
    with vurda.stream("stay silent", grace=0.5) as agent:
        for event in agent:
            print(json.dumps(event), flush=True)

if sys.argv[1] == "main":
    follow()
else:
    # The stream starts on a thread that ends once it has said where the group is.
    def start_and_leave():
        agent = vurda.stream("stay silent", grace=0.5)
        print(json.dumps(next(agent)), flush=True)
        holder.append(agent)
    holder = []
    thread = threading.Thread(target=start_and_leave)
    thread.start()
    thread.join()
    time.sleep(60)
"""


@pytest.mark.parametrize("starter", ["main", "ended-thread"])
def test_killing_the_host_stops_the_agents_group(use_agent, tmp_path, starter):
    use_agent(SILENT_AGENT)
    host_script = tmp_path / "host.py"
    host_script.write_text(HOST)
    host = subprocess.Popen([sys.executable, str(host_script), starter], stdout=subprocess.PIPE, text=True)
    pgid = None
    try:
        pgid = json.loads(host.stdout.readline())["pgid"]
        host.kill()
        host.wait()
        assert_group_gone(pgid, slack=3.0)  # about a second is enough; the rest is a margin against load
    finally:
        host.kill()
        host.wait()
        host.stdout.close()
        if pgid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pgid, signal.SIGKILL)
