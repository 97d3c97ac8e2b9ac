"""Which of the host's descriptors an agent gets.

A stream's agent gets standard input, output and error and nothing else, as
subprocess's children do; run's agent inherits every inheritable descriptor
of the host, as it always has. Nothing of the host's descriptors changes.
"""

import os
import socket

import pytest

import vurda

# Reports which of the descriptors named in its prompt are open in it.
AGENT = """
import json, os, sys
found = {}
for fd in sys.argv[-1].split():
    try:
        os.fstat(int(fd))
        found[fd] = True
    except OSError:
        found[fd] = False
print(json.dumps({"type": "turn.result", "result": found}))
"""


def result_of(how, prompt):
    if how == "run":
        return vurda.run(prompt)[0]
    with vurda.stream(prompt) as agent:
        for _ in agent:
            pass
    return agent.result


@pytest.mark.parametrize(("how", "inherits"), [("run", True), ("stream", False)])
def test_inheritable_descriptors_reach_only_runs_agent(use_agent, how, inherits):
    use_agent(AGENT)
    read_end, write_end = os.pipe()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    kept_apart = os.dup(read_end)  # not inheritable: no agent gets it
    try:
        os.set_inheritable(read_end, True)
        listener.set_inheritable(True)
        probed = [read_end, listener.fileno(), kept_apart]
        found = result_of(how, " ".join(map(str, probed)))
        assert found == {str(read_end): inherits, str(listener.fileno()): inherits, str(kept_apart): False}
        # The host's own flags are as they were.
        assert os.get_inheritable(read_end)
        assert listener.get_inheritable()
        assert not os.get_inheritable(kept_apart)
    finally:
        for fd in (read_end, write_end, kept_apart):
            os.close(fd)
        listener.close()


def test_a_streams_agent_still_has_its_standard_streams(use_agent):
    use_agent(AGENT)
    assert result_of("stream", "0 1 2") == {"0": True, "1": True, "2": True}
    assert result_of("run", "0 1 2") == {"0": True, "1": True, "2": True}


def test_pass_fds_reach_a_streams_agent_and_nothing_else_does(use_agent):
    use_agent(AGENT)
    read_end, write_end = os.pipe()  # not inheritable, as Python makes them
    high = os.dup2(read_end, 250, inheritable=False)
    other = os.dup(write_end)
    try:
        probed = [read_end, high, other]
        with vurda.stream(" ".join(map(str, probed)), pass_fds=[read_end, high]) as agent:
            list(agent)
        assert agent.result == {str(read_end): True, str(high): True, str(other): False}
        # The host's own flags are as they were.
        assert not os.get_inheritable(read_end)
        assert not os.get_inheritable(high)
    finally:
        for fd in (read_end, write_end, high, other):
            os.close(fd)


def test_a_passed_pipe_is_the_agents_to_write_to(use_agent):
    use_agent(
        'import os, sys\nos.write(int(sys.argv[-1]), b"through the pipe")\n'
        'print(\'{"type":"turn.result","result":1}\')\n'
    )
    read_end, write_end = os.pipe()
    try:
        with vurda.stream(str(write_end), pass_fds=(write_end,)) as agent:
            list(agent)
        os.close(write_end)
        write_end = -1
        assert os.read(read_end, 100) == b"through the pipe"
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
