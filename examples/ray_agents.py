"""Agents as Ray tasks, their events streamed back to the driver as they come.

    python examples/ray_agents.py            # a local Ray instance
    RAY_ADDRESS=auto python examples/ray_agents.py   # an existing cluster

Each agent runs in a Ray task (a generator: Ray carries each event back
while the task still runs) with a deadline of its own; vurda must be
installed on every node. `ray.cancel` raises KeyboardInterrupt in the task,
which the stream turns into a stop of the agent's whole process group; an
agent that ended before the cancel came keeps its result, which is reported.

VURDA_BIN names the agent to start; when it is not set, the example agent is used.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

# Ray's types call a generator task's handle an ObjectRef; it is an ObjectRefGenerator,
# held as Any below. Without Ray installed, the module has no types to check.
import ray  # type: ignore[import-not-found, unused-ignore]

import vurda

EXAMPLE_AGENT = Path(__file__).resolve().parent / "agent" / "codex"


@ray.remote  # type: ignore[misc, untyped-decorator, unused-ignore]  # untyped without Ray installed
def agent_events(prompt: str, timeout: float) -> Iterator[tuple[str, Any]]:
    """("event", event) for each event as it comes, then ("result", result).

    A failure of the agent is raised to the driver as it is: `except
    RuntimeError` (and TimeoutError for the deadline) catch it there too.
    """
    with vurda.stream(prompt, timeout=timeout) as agent:
        for event in agent:
            yield "event", event
    yield "result", agent.result


def follow(prompt: str, timeout: float = 600.0) -> Any:
    """Runs one agent on the cluster, printing its events as they arrive; its result."""
    result = None
    events: Any = agent_events.remote(prompt, timeout)
    for reference in events:
        kind, value = ray.get(reference)
        if kind == "event":
            print(f"{prompt}: {value.get('type') if isinstance(value, dict) else value}")
        else:
            result = value
    return result


def cancel(prompt: str, events: Any) -> str:
    """Cancels an agent's task unless it has ended, and says what came of it.

    The cancel stops an agent that still runs: the task gets KeyboardInterrupt, and the
    stream stops the agent's group. The driver cannot tell that from an agent that ended
    while its task still handed over the events: both lose what was not handed over yet.
    A task that has ended is not cancelled (Ray may then drop what it had handed over):
    its events and its result are read. A failure of the agent is raised as it is.
    """
    ended, _ = ray.wait([events.completed()], timeout=0)
    if not ended:
        ray.cancel(events)
    try:
        handed_over = [ray.get(reference) for reference in events]
    except ray.exceptions.TaskCancelledError:
        handed_over = []
    if handed_over and handed_over[-1][0] == "result":
        return f"{prompt}: it ended before the cancel, with its result {handed_over[-1][1]}"
    return f"{prompt}: cancelled before its result came back; an agent that still ran was stopped"


def cancel_after_first_event(prompt: str) -> None:
    """Starts an agent, cancels its task once it has said something, and says what came of it."""
    events: Any = agent_events.remote(prompt, 600.0)
    print(f"{prompt}: first event {ray.get(next(events))[1]}")
    print(cancel(prompt, events))


def main() -> None:
    os.environ.setdefault("VURDA_BIN", str(EXAMPLE_AGENT))
    # The workers of a local instance inherit the driver's environment.
    ray.init(num_cpus=2, include_dashboard=False)
    try:
        print(f"result: {follow('Say hello')}")
        # Several at once: all are started, then followed in turn.
        many: dict[str, Any] = {prompt: agent_events.remote(prompt, 600.0) for prompt in ("One", "Two", "Three")}
        for prompt, events in many.items():
            *_, (_, result) = (ray.get(reference) for reference in events)
            print(f"{prompt}: {result['reply']}")
        cancel_after_first_event("Say hello, slowly")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
