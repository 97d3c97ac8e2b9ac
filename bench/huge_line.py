"""Peak resident memory for huge lines, as a multiple of the output.

    python bench/huge_line.py [MEGABYTES] [--cpus LIST ...]

A stand-in agent writes a single line of MEGABYTES (200 unless given) million
bytes, in pieces of 1 MiB, its one long string as an agent's base64 image
would be: once a turn.result line whose result is that string, once an event
of another type holding it before a short result line, once the same line cut
short (its string never closed, so it does not read as JSON) before a short
result line. Each is taken by `run` without and with events and by
`stream` with its events dropped and kept in a list, each in a fresh
interpreter (bench/peak.py), and the peak above an idle interpreter is given
as a multiple of the line.

Then the memory that waits between the stream's threads and a slow caller:
150 lines of 4 MiB, each an array of 2 Mi small integers (whose objects the
interpreter shares, so the tapes and lists, not the integers, take the room),
the caller sleeping 0.25 s after each of its first 40 events, on every
processor count given by --cpus (as taskset -c takes them: "0", "0,1", "0-14";
default the processors this process may use), against `run` with events
(which keeps them all); and what a stream still holds once it has gone past
one huge line, the stream open.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent

# LINES lines of SIZE bytes each, then a short result line unless the last of
# them is the result itself (RESULT_LAST); a line is cut short when not VALID.
AGENT = """#!{python}
import sys
lines, size, valid, result_last = {lines}, {size}, {valid}, {result_last}
out = sys.stdout.buffer
piece = b"QUJD" * (1 << 18)
for number in range(lines):
    last = number == lines - 1
    head = b'{{"type":"turn.result","result":"' if last and result_last else b'{{"type":"tick","text":"'
    tail = b'"}}\\n' if valid else b"\\n"
    body = size - len(head) - len(tail)
    out.write(head)
    for start in range(0, body, len(piece)):
        out.write(piece[: min(len(piece), body - start)])
    out.write(tail)
if not (valid and result_last):
    out.write(b'{{"type":"turn.result","result":"done"}}\\n')
"""

# LINES lines, each an array of COUNT small integers, written as fast as the pipe takes them.
ARRAYS = """#!{python}
import sys
lines, count = {lines}, {count}
line = b"[" + b",".join(b"%d" % (number % 10) for number in range(count)) + b"]\\n"
out = sys.stdout.buffer
for _ in range(lines):
    out.write(line)
out.write(b'{{"type":"turn.result","result":"done"}}\\n')
"""

MIB = 2**20


def write_agent(folder: Path, name: str, script: str = AGENT, **shape: object) -> Path:
    agent = Path(folder) / name / "codex"
    agent.parent.mkdir()
    agent.write_text(script.format(python=sys.executable, **shape))
    agent.chmod(0o755)
    return agent


def peak(driver: str, agent: Path, events: bool = True, cpus: str | None = None) -> int:
    pinned = ["taskset", "-c", cpus] if cpus else []
    done = subprocess.run(
        [*pinned, sys.executable, str(BENCH / "peak.py"), driver, str(agent), "x", "1" if events else "0"],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(done.stdout.split()[-1])


def cell(above: int, size: int) -> str:
    return f"{above / MIB:.0f} MiB, {above / size:.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description="Peak resident memory for huge lines and a slow caller.")
    parser.add_argument("megabytes", nargs="?", type=int, default=200, help="the huge line's size in MB")
    parser.add_argument("--cpus", nargs="*", default=[None], help="processor lists for the slow caller (taskset -c)")
    options = parser.parse_args()
    size = options.megabytes * 10**6
    with tempfile.TemporaryDirectory() as folder:
        idle = peak("idle", write_agent(Path(folder), "idle", lines=0, size=0, valid=True, result_last=False), False)
        print(f"One line of {size / 10**6:.0f} MB: peak above the idle interpreter, and as a multiple of the line.\n")
        print("| line | run, without events | run, with events | stream, dropped | stream, kept |")
        print("|---|---|---|---|---|")
        for valid, result_last in ((True, True), (True, False), (False, True)):
            agent = write_agent(
                Path(folder), f"huge-{valid}-{result_last}", lines=1, size=size, valid=valid, result_last=result_last
            )
            cells = [
                cell(peak("module", agent, False) - idle, size),
                cell(peak("module", agent, True) - idle, size),
                cell(peak("stream", agent) - idle, size),
                cell(peak("stream-kept", agent) - idle, size),
            ]
            label = (
                ("the result, valid" if result_last else "an event, valid, then a short result")
                if valid
                else "not JSON, then a short result"
            )
            print(f"| {label} | {' | '.join(cells)} |")

        lines, count = 150, 2 * MIB
        agent = write_agent(Path(folder), "slow", ARRAYS, lines=lines, count=count)
        output = lines * 2 * count
        print(
            f"\n{lines} lines of 4 MiB, each an array of {count} small integers ({output / MIB:.0f} MiB): "
            "peak above idle, and as a multiple of the output.\n"
        )
        print("| driver | processors | peak above idle |")
        print("|---|---|---|")
        for cpus in options.cpus:
            slow = peak("stream-slow", agent, cpus=cpus) - idle
            print(
                f"| stream, the caller sleeping 0.25 s after each of its first 40 events | {cpus or 'all'} | "
                f"{cell(slow, output)} |"
            )
        print(f"| run, with events | all | {cell(peak('module', agent, True) - idle, output)} |")

        agent = write_agent(Path(folder), "held", lines=1, size=size, valid=True, result_last=False)
        held = peak("stream-held", agent) - idle
        print(f"\nHeld by an open stream past one line of {size / 10**6:.0f} MB: {held / MIB:.1f} MiB above idle.")


if __name__ == "__main__":
    main()
