"""The result picked from each line while the line is written straight to
compact text: the same result whether events are wanted or not, made from the
"type" and "result" members of the line's own object only, and nothing kept
from a line that fails to parse."""

import json

import pytest

import vurda

MISSING = "codex output missing turn.result payload"


@pytest.fixture
def agent(use_agent):
    """agent(*lines): VURDA_BIN names a fake agent that writes the lines."""

    def make(*lines):
        output = "".join(line + "\n" for line in lines).encode()
        use_agent(f"import sys\nsys.stdout.buffer.write({output!r})\n", name="stand-in-agent")

    return make


def keys_in_order(value):
    """The value with every dict's keys listed, to compare key order too."""
    if isinstance(value, dict):
        return [(key, keys_in_order(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [keys_in_order(item) for item in value]
    return value


SELECTIONS = [
    # (lines, result or MISSING)
    pytest.param(
        ['{"type":"turn.result","result":{"b":{"d":1,"c":2},"a":[{"f":1,"e":2}],"b":{"z":0}}}'],
        {"a": [{"e": 2, "f": 1}], "b": {"z": 0}},
        id="result-written-in-key-order-last-repeat-wins",
    ),
    pytest.param(
        ['{"type":"turn.result","result":{"type":"progress","result":"inner"},"x":{"result":2}}'],
        {"result": "inner", "type": "progress"},
        id="members-of-nested-objects-are-not-picked",
    ),
    pytest.param(
        ['{"type":"turn.result","result":[[[{"result":1}]]],"type":"turn.result"}'],
        [[[{"result": 1}]]],
        id="deep-result-then-the-type-again",
    ),
    pytest.param(
        ['{"result":"r","items":[{"type":"progress"}],"type":"turn.result"}'],
        "r",
        id="type-after-a-nested-type",
    ),
    pytest.param(['{"\\u0072esult":"escaped","\\u0074ype":"turn.result"}'], "escaped", id="escaped-keys"),
    pytest.param(
        ['{"type":["turn.result"],"result":1}', '{"type":{"type":"turn.result"},"result":2}'],
        MISSING,
        id="type-holding-the-string-is-not-it",
    ),
    pytest.param(
        ['{"type":"turn.result","type":["x"],"result":1}', '{"type":"turn\\u002eresult","result":2}'],
        2,
        id="type-replaced-by-a-list-then-escaped",
    ),
    pytest.param(
        ['{"type":"turn.result","result":"kept"}', '{"type":"turn.result","result":"spoilt"} trailing'],
        "kept",
        id="line-failing-after-its-members",
    ),
    pytest.param(
        ['{"type":"turn.result","result":"kept"}', '{"type":"turn.result","result":"spoilt","x":[}'],
        "kept",
        id="line-failing-inside-a-later-member",
    ),
    pytest.param(
        ['{"type":"turn.result","x":1', '{"result":"no type here"}'],
        MISSING,
        id="type-of-a-failed-line-is-forgotten",
    ),
    pytest.param(
        ['{"type":"turn.result","result":1}', '{"type":"turn.result"}', '{"result":2}'],
        1,
        id="result-of-an-earlier-line-is-kept",
    ),
    pytest.param(
        ['{"type":"turn.result","result":"\\u001b[1m\\u00e9\\ud83d\\ude00\\/\\n"}'],
        "\x1b[1m\u00e9\U0001f600/\n",
        id="escapes-in-the-result",
    ),
]


@pytest.mark.parametrize("json_events", [False, True])
@pytest.mark.parametrize(("lines", "expected"), SELECTIONS)
def test_result_selection(agent, lines, expected, json_events):
    agent(*lines)

    if expected is MISSING:
        with pytest.raises(RuntimeError) as excinfo:
            vurda.run("x", json_events=json_events)
        assert str(excinfo.value) == MISSING
        return
    result, events = vurda.run("x", json_events=json_events)
    assert keys_in_order(result) == keys_in_order(expected)
    if json_events:
        parsed = []
        for line in lines:
            try:
                parsed.append(json.loads(line))
            except ValueError:
                continue
        assert events == parsed
    else:
        assert events is None
