"""Ctrl-C during run and auth: the caller sees KeyboardInterrupt from the call, as with subprocess.run."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each host calls the agent under a marker it prints once the call is over; Ctrl-C
# reaches the host's whole group, the agent included, as at a terminal.
HOSTS = {
    "subprocess.run": "subprocess.run([agent, 'x'], stdout=subprocess.PIPE)",
    "run": "vurda.run('x')",
    "auth": "vurda.auth()",
}


def host_program(call):
    return textwrap.dedent(
        f"""
        import os, subprocess, sys
        import vurda
        agent = os.environ["VURDA_BIN"]
        try:
            {call}
        finally:
            print("call over", flush=True)
        print("after the call", flush=True)
        """
    )


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("status", [130, 0])
def test_ctrl_c_ends_the_call_with_keyboard_interrupt(tmp_path, make_agent, host, status):
    started = tmp_path / "started"
    # Like many command-line programs, the agent handles SIGINT and ends with
    # 130, or ends well with a result.
    agent = make_agent(
        f"""\
        #!/bin/sh
        trap 'echo "{{\\"type\\":\\"turn.result\\",\\"result\\":1}}"; exit {status}' INT
        touch {started}
        while :; do sleep 0.05; done
        """
    )
    env = {**os.environ, "VURDA_BIN": str(agent)}
    env.pop("VURDA_SKIP_AUTH", None)
    with subprocess.Popen(
        [sys.executable, "-c", host_program(HOSTS[host])],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    ) as process:
        deadline = time.monotonic() + 60
        while not started.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert started.exists()
        os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=60)
    # Python ends an uncaught KeyboardInterrupt by SIGINT: a shell shows 130.
    assert process.returncode == -signal.SIGINT, err.decode()
    assert err.decode().rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert b"RuntimeError" not in err
    assert out.decode().splitlines() == ["call over"]
    # Raised by the call itself, not at some later place.
    program = host_program(HOSTS[host])
    call_line = program.splitlines().index(f"    {HOSTS[host]}") + 1
    frames = [line for line in err.decode().splitlines() if line.startswith("  File ")]
    call_frame = f'  File "<string>", line {call_line}, in <module>'
    # subprocess.run's own frames follow its call; vurda's functions add none.
    assert call_frame in frames
    if host != "subprocess.run":
        assert frames[-1] == call_frame
