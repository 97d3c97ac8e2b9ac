"""`python -m vurda PROMPT`: one agent run, watched from a terminal (the view is vurda._cli)."""

import sys

from vurda._cli import main

if __name__ == "__main__":
    sys.exit(main())
