"""Peak resident memory for one huge result line, as a multiple of the line.

    python bench/huge_line.py [MEGABYTES]

A stand-in agent writes a single turn.result line of MEGABYTES (200 unless
given) million bytes, its result one long string as an agent's base64 image
would be, in pieces of 1 MiB. Each run is measured in a fresh interpreter by
bench/peak.py, with events and without, and the peak above an idle
interpreter is given as a multiple of the line.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent

AGENT = """#!{python}
import sys
size = {size}
head = b'{{"type":"turn.result","result":"'
tail = b'"}}\\n'
body = size - len(head) - len(tail)
piece = b"QUJD" * (1 << 18)
out = sys.stdout.buffer
out.write(head)
for start in range(0, body, len(piece)):
    out.write(piece[: min(len(piece), body - start)])
out.write(tail)
"""


def peak(driver: str, agent: Path, events: bool) -> int:
    done = subprocess.run(
        [sys.executable, str(BENCH / "peak.py"), driver, str(agent), "x", "1" if events else "0"],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(done.stdout.split()[-1])


def main() -> None:
    size = int(sys.argv[1]) * 10**6 if len(sys.argv) > 1 else 200 * 10**6
    with tempfile.TemporaryDirectory() as folder:
        agent = Path(folder) / "codex"
        agent.write_text(AGENT.format(python=sys.executable, size=size))
        agent.chmod(0o755)
        idle = peak("idle", agent, False)
        print(f"| one line of {size / 10**6:.0f} MB | peak above idle | multiple of the line |")
        print("|---|---|---|")
        for events in (False, True):
            above = peak("module", agent, events) - idle
            label = "with events" if events else "without events"
            print(f"| {label} | {above / 2**20:.0f} MiB | {above / size:.2f} |")


if __name__ == "__main__":
    main()
