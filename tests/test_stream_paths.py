"""Where a stream finds its agent: a relative VURDA_BIN is found from `cwd`, as subprocess does on POSIX."""

import vurda

AGENT = """#!/bin/sh
echo "{\\"type\\":\\"turn.result\\",\\"result\\":\\"$(pwd)\\"}"
"""


def test_a_relative_agent_path_is_found_from_cwd(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    agent = work / "codex"
    agent.write_text(AGENT)
    agent.chmod(0o755)
    monkeypatch.chdir(tmp_path)  # where ./codex is not
    monkeypatch.setenv("VURDA_BIN", "./codex")
    with vurda.stream("Say hello", cwd=work) as started:
        for _ in started:
            pass
    assert started.result == str(work.resolve())
