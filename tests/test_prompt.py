"""`run` from end to end: the agent's command line, its event stream, the
result it returns, the fake result, and the conversion to Python objects."""

import errno
import json
import os
import sys

import numpy
import pytest
from conftest import assert_same

import vurda

MISSING = "codex output missing turn.result payload"
RESULT_LINE = b'{"type":"turn.result","result":1}\n'


@pytest.fixture
def agent(use_agent, recording):
    """agent(output, status=0) -> Recording: VURDA_BIN names a fake agent that
    records its start, writes the bytes `output` and exits with `status`.

    The agent is deliberately not called "codex", so that messages naming
    "codex" show they do not follow VURDA_BIN.
    """

    def make(output, status=0):
        use_agent(
            recording.body(
                then=f"sys.stdout.buffer.write({bytes(output)!r})\nsys.stdout.flush()\nsys.exit({status})\n"
            ),
            name="stand-in-agent",
        )
        return recording

    return make


def lines(*texts):
    """An output of the given lines, each ended by a line feed."""
    return b"".join(text.encode() + b"\n" for text in texts)


def nested(depth):
    """`depth` lists, each the only element of the one around it."""
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def assert_run_fails(message, *args, **kwargs):
    with pytest.raises(RuntimeError) as excinfo:
        vurda.run(*args, **kwargs)
    assert excinfo.type is RuntimeError
    assert str(excinfo.value) == message


# A typical stream: progress, chatter, a blank line, the result, more progress.
PROGRESS_STREAM = [
    '{"type":"progress","step":1}',
    "thinking...",
    "[1,2]",
    "",
    '{"type":"turn.result","result":{"b":true,"a":"done"}}',
    '{"type":"progress","step":2}',
]
PROGRESS_RESULT = {"a": "done", "b": True}
PROGRESS_EVENTS = [
    {"step": 1, "type": "progress"},
    [1, 2],
    {"result": {"a": "done", "b": True}, "type": "turn.result"},
    {"step": 2, "type": "progress"},
]


def test_mixed_stream_with_events(agent, leak_checked):
    starts = agent(lines(*PROGRESS_STREAM))

    answer = leak_checked(vurda.run, "write a haiku")

    assert type(answer) is tuple
    assert len(answer) == 2
    result, events = answer
    assert_same(result, PROGRESS_RESULT)
    assert_same(events, PROGRESS_EVENTS)
    # The result inside the event is its own object, not the returned one.
    assert events[2]["result"] is not result
    result["a"] = "changed"
    assert events[2]["result"]["a"] == "done"
    assert [start["args"] for start in starts.starts()] == [["--json-events", "--json-result", "write a haiku"]]


def test_mixed_stream_without_events(agent):
    starts = agent(lines(*PROGRESS_STREAM))

    result, events = vurda.run("write a haiku", json_events=False)

    assert_same(result, PROGRESS_RESULT)
    assert events is None
    assert [start["args"] for start in starts.starts()] == [["--json-result", "write a haiku"]]


SECOND_STREAM = [
    '{"type":"turn.result","result":"first"}',
    '{"type":"turn.result"}',
    '{"type":"turn.result","result":null}',
    '{"type":["turn.result"],"result":4}',
    '{"type":"turn.result ","result":5}',
]


@pytest.mark.parametrize(
    ("flags", "expected_events"),
    [
        (
            {},
            [
                {"result": "first", "type": "turn.result"},
                {"type": "turn.result"},
                {"result": None, "type": "turn.result"},
                {"result": 4, "type": ["turn.result"]},
                {"result": 5, "type": "turn.result "},
            ],
        ),
        ({"json_events": False}, None),
    ],
    ids=["events", "no-events"],
)
def test_result_replaced_kept_and_ignored(agent, flags, expected_events):
    # The last line has no line feed after it.
    agent("\n".join(SECOND_STREAM).encode())

    result, events = vurda.run("go", **flags)

    assert result is None
    assert_same(events, expected_events)


# --- Values: through the fake result, and the text handed to json.loads ---

VALUES = [
    # (JSON text read, Python object expected, compact text written for json.loads)
    ("null", None, "null"),
    ("true", True, "true"),
    ("false", False, "false"),
    ("0", 0, "0"),
    ("-1", -1, "-1"),
    ("-0", -0.0, "-0.0"),
    ("-0.0", -0.0, "-0.0"),
    ("0.0", 0.0, "0.0"),
    ("1.0", 1.0, "1.0"),
    ("1e2", 100.0, "100.0"),
    ("1E+2", 100.0, "100.0"),
    ("18446744073709551615", 18446744073709551615, "18446744073709551615"),
    ("18446744073709551616", 1.8446744073709552e19, "1.8446744073709552e19"),
    ("-9223372036854775808", -9223372036854775808, "-9223372036854775808"),
    ("-9223372036854775809", -9.223372036854776e18, "-9.223372036854776e18"),
    # One unit in the last place below the double nearest to 1e-301.
    ("1e-301", 9.999999999999999e-302, "9.999999999999999e-302"),
    ("1e15", 1e15, "1000000000000000.0"),
    ("1e16", 1e16, "1e16"),
    ("12.34", 12.34, "12.34"),
    ("1234567890123456.8", 1234567890123456.8, "1234567890123456.8"),
    ("0.5", 0.5, "0.5"),
    ("0.00001", 0.00001, "0.00001"),
    ("0.000001", 0.000001, "1e-6"),
    ("1.5e-7", 1.5e-7, "1.5e-7"),
    ("0.30000000000000004", 0.30000000000000004, "0.30000000000000004"),
    ("-2.5", -2.5, "-2.5"),
    ("1.7976931348623157e308", 1.7976931348623157e308, "1.7976931348623157e308"),
    ("5e-324", 5e-324, "5e-324"),
    ("1e-400", 0.0, "0.0"),
    ("-1e-400", -0.0, "-0.0"),
    ("0e99999999999", 0.0, "0.0"),
    ('"a\\u0000b"', "a\x00b", '"a\\u0000b"'),
    ('"\\ud83d\\ude00"', "\U0001f600", '"\U0001f600"'),
    ('"\\u00e9 \u00e9 \u6f22"', "\u00e9 \u00e9 \u6f22", '"\u00e9 \u00e9 \u6f22"'),
    (
        r'"q\"b\\s\/b\bf\fn\nr\rt\t1\u001fv\u000bd' + '\x7f"',
        'q"b\\s/b\bf\fn\nr\rt\t1\x1fv\x0bd\x7f',
        r'"q\"b\\s/b\bf\fn\nr\rt\t1\u001fv\u000bd' + '\x7f"',
    ),
    ("[]", [], "[]"),
    ("{}", {}, "{}"),
    (' [ 1 , "x" , [ ] , { } ]\t\r\n', [1, "x", [], {}], '[1,"x",[],{}]'),
    ('{"b":1,"a":2,"b":3}', {"a": 2, "b": 3}, '{"a":2,"b":3}'),
    (
        '{"b":0,"ab":1,"a":2,"B":3,"\u00e9":4,"z":5,"":6}',
        {"": 6, "B": 3, "a": 2, "ab": 1, "b": 0, "z": 5, "\u00e9": 4},
        '{"":6,"B":3,"a":2,"ab":1,"b":0,"z":5,"\u00e9":4}',
    ),
    # UTF-8 bytes put U+FFFF before U+10000; UTF-16 units would not.
    (
        '{"\\ud800\\udc00":2,"\\uffff":1}',
        {"\uffff": 1, "\U00010000": 2},
        '{"\uffff":1,"\U00010000":2}',
    ),
    (
        '{"z":{"y":[true,null,{"b":-0,"a":1.0}]},"a":"x"}',
        {"a": "x", "z": {"y": [True, None, {"a": 1.0, "b": -0.0}]}},
        '{"a":"x","z":{"y":[true,null,{"a":1.0,"b":-0.0}]}}',
    ),
    ("[" * 127 + "]" * 127, nested(127), "[" * 127 + "]" * 127),
]


@pytest.mark.parametrize(("text", "expected", "written"), VALUES)
def test_fake_result_values(monkeypatch, text, expected, written):
    monkeypatch.setenv("VURDA_FAKE_RESULT", text)
    calls = []
    real_loads = json.loads

    def loads(*args, **kwargs):
        calls.append((args, kwargs))
        return real_loads(*args, **kwargs)

    monkeypatch.setattr(json, "loads", loads)

    result, events = vurda.run("unused")

    assert_same(result, expected)
    assert events is None
    assert calls == [((written,), {})]


@pytest.mark.parametrize("json_events", [None, True, numpy.bool_(True), False])
@pytest.mark.parametrize("json_result", [None, True, False])
def test_fake_result_ignores_flags_and_starts_nothing(monkeypatch, agent, json_events, json_result):
    starts = agent(RESULT_LINE)
    monkeypatch.setenv("VURDA_FAKE_RESULT", '{"type":"turn.result","result":2}')

    # A NUL byte would stop any agent start; here none is attempted.
    answer = vurda.run("a\x00b", json_events=json_events, json_result=json_result)

    assert_same(answer, ({"result": 2, "type": "turn.result"}, None))
    assert starts.starts() == []


def test_fake_result_needs_no_agent(monkeypatch, tmp_path):
    monkeypatch.setenv("VURDA_BIN", str(tmp_path / "nothing-here"))
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("VURDA_FAKE_RESULT", "[1]")

    assert vurda.run("x", json_events=True) == ([1], None)


def test_fake_result_read_at_every_call(monkeypatch, agent):
    starts = agent(lines('{"type":"turn.result","result":"from the agent"}'))

    monkeypatch.setenv("VURDA_FAKE_RESULT", "1")
    assert vurda.run("x") == (1, None)
    monkeypatch.setenv("VURDA_FAKE_RESULT", "2")
    assert vurda.run("x") == (2, None)
    monkeypatch.delenv("VURDA_FAKE_RESULT")
    assert vurda.run("x", json_events=False) == ("from the agent", None)
    assert len(starts.starts()) == 1


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        (" \t\r\n", "EOF while parsing a value at line 2 column 0"),
        ("nul", "EOF while parsing a value at line 1 column 3"),
        ("nulx", "expected ident at line 1 column 4"),
        ("NaN", "expected value at line 1 column 1"),
        ("'a'", "expected value at line 1 column 1"),
        ("\ufeffnull", "expected value at line 1 column 1"),
        ("1 2", "trailing characters at line 1 column 3"),
        ("[\n1,\n2,\n]", "trailing comma at line 4 column 1"),
        ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
        ("{1:2}", "key must be a string at line 1 column 2"),
        ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        ('"\u00e9\x01"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"),
        ("1e400", "number out of range at line 1 column 5"),
        ("1.7976931348623158e308", "number out of range at line 1 column 22"),
        ("[" * 128, "recursion limit exceeded at line 1 column 128"),
        # The variable holds one value, never an event stream.
        (
            '{"type":"turn.result","result":1}\n{"type":"turn.result","result":2}',
            "trailing characters at line 2 column 1",
        ),
    ],
)
def test_invalid_fake_result(monkeypatch, agent, text, error):
    starts = agent(RESULT_LINE)
    monkeypatch.setenv("VURDA_FAKE_RESULT", text)

    assert_run_fails("invalid VURDA_FAKE_RESULT: " + error, "x")
    assert starts.starts() == []


@pytest.mark.parametrize("value", [b"\xff", b'"\xc3"', b"\xed\xa0\x80"])
def test_fake_result_that_is_not_utf8_counts_as_unset(monkeypatch, agent, value):
    starts = agent(lines('{"type":"turn.result","result":"ran"}'))
    monkeypatch.setitem(os.environb, b"VURDA_FAKE_RESULT", value)

    assert vurda.run("x", json_events=False) == ("ran", None)
    assert len(starts.starts()) == 1


@pytest.mark.parametrize("fake", ['"fine"', ""])
@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"prompt": None}, "argument 'prompt': 'NoneType' object cannot be converted to 'PyString'"),
        ({"prompt": "x", "json_events": 1}, "argument 'json_events': 'int' object cannot be converted to 'PyBool'"),
        (
            {"prompt": "x", "json_result": "yes"},
            "argument 'json_result': 'str' object cannot be converted to 'PyBool'",
        ),
    ],
)
def test_conversion_errors_come_before_the_fake_result(monkeypatch, fake, arguments, message):
    monkeypatch.setenv("VURDA_FAKE_RESULT", fake)

    with pytest.raises(TypeError) as excinfo:
        vurda.run(**arguments)
    assert str(excinfo.value) == message


# --- The agent's output must be UTF-8 as a whole ---


@pytest.mark.parametrize(
    ("output", "error"),
    [
        (b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"ok\xff\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 2"),
        (RESULT_LINE + b"\xff\n", f"invalid utf-8 sequence of 1 bytes from index {len(RESULT_LINE)}"),
        (b"\x80" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xc0\x80\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xc1\xbf\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xf5\x80\x80\x80\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        (RESULT_LINE + b"\xe0", f"incomplete utf-8 byte sequence from index {len(RESULT_LINE)}"),
        (RESULT_LINE + b"\xe0\x80", f"invalid utf-8 sequence of 1 bytes from index {len(RESULT_LINE)}"),
        # A line feed is a byte like any other: it does not make a sequence incomplete.
        (RESULT_LINE + b"\xe0\n", f"invalid utf-8 sequence of 1 bytes from index {len(RESULT_LINE)}"),
        (b"\xed\xa0\x80\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xe1\x80A\n" + RESULT_LINE, "invalid utf-8 sequence of 2 bytes from index 0"),
        (RESULT_LINE + b"\xf0\x90\x80", f"incomplete utf-8 byte sequence from index {len(RESULT_LINE)}"),
        (b"\xf0\x90\x80A\n" + RESULT_LINE, "invalid utf-8 sequence of 3 bytes from index 0"),
        (b"\xf4\x90\x80\x80\n" + RESULT_LINE, "invalid utf-8 sequence of 1 bytes from index 0"),
        # Offsets count bytes, not characters.
        (
            RESULT_LINE + "caf\u00e9 \U0001f600".encode() + b"\xc3",
            f"incomplete utf-8 byte sequence from index {len(RESULT_LINE) + 10}",
        ),
        (
            RESULT_LINE + '{"type":"progress","text":"\u00e9'.encode() + b'\xfe"}\n',
            f"invalid utf-8 sequence of 1 bytes from index {len(RESULT_LINE) + 29}",
        ),
    ],
)
def test_output_that_is_not_utf8(agent, leak_checked, output, error):
    agent(output)

    with pytest.raises(RuntimeError) as excinfo:
        leak_checked(vurda.run, "x")
    assert str(excinfo.value) == "invalid UTF-8 output: " + error


# --- Lines of the event stream ---

STREAMS = [
    # (output, result or MISSING, events)
    pytest.param(
        b'{"type":"progress"}\n{"type":"turn.result","result":7}',
        7,
        [{"type": "progress"}, {"result": 7, "type": "turn.result"}],
        id="last-line-without-line-feed",
    ),
    pytest.param(
        b'{"type":"turn.result","result":7}\r',
        7,
        [{"result": 7, "type": "turn.result"}],
        id="carriage-return-at-the-very-end",
    ),
    pytest.param(
        b'{"type":"turn.result","result":1}\r{"type":"turn.result","result":2}\n',
        MISSING,
        None,
        id="lone-carriage-return-ends-no-line",
    ),
    pytest.param(
        b'{"type":"turn.result",\r"result":2}\r\r\n',
        2,
        [{"result": 2, "type": "turn.result"}],
        id="carriage-return-as-blank-inside-a-line",
    ),
    pytest.param(
        RESULT_LINE + b'{"type":"turn.result","result":"a\rb"}\n',
        1,
        [{"result": 1, "type": "turn.result"}],
        id="carriage-return-inside-a-string",
    ),
    pytest.param(
        b"\n\n \t \n\r\n" + RESULT_LINE + b"\n\r\n   \n",
        1,
        [{"result": 1, "type": "turn.result"}],
        id="empty-and-blank-lines",
    ),
    pytest.param(b"", MISSING, None, id="empty-output"),
    pytest.param(b"\n\n", MISSING, None, id="only-empty-lines"),
    pytest.param(b" \r\n\t\r\n\r\n", MISSING, None, id="only-blank-lines"),
    pytest.param(
        b'\xef\xbb\xbf{"type":"turn.result","result":"first"}\n{"type":"turn.result","result":"second"}\n',
        "second",
        [{"result": "second", "type": "turn.result"}],
        id="byte-order-mark-spoils-the-first-line",
    ),
    pytest.param(b"\xef\xbb\xbf" + RESULT_LINE, MISSING, None, id="byte-order-mark-before-the-only-result"),
    pytest.param(
        lines(
            "1",
            "-2.5",
            '"turn.result"',
            "true",
            "false",
            "null",
            '[{"type":"turn.result","result":1}]',
            "{}",
            '{"type":"turn.result","result":0}',
        ),
        0,
        [
            1,
            -2.5,
            "turn.result",
            True,
            False,
            None,
            [{"result": 1, "type": "turn.result"}],
            {},
            {"result": 0, "type": "turn.result"},
        ],
        id="values-other-than-objects-are-events",
    ),
    pytest.param(
        lines("1", '"turn.result"', "true", "null", '[{"type":"turn.result","result":1}]'),
        MISSING,
        None,
        id="values-other-than-objects-are-never-results",
    ),
    pytest.param(
        lines(
            '{"type":"turn.result","result":1} x',
            '{"type":"turn.result","result":1}{"type":"turn.result","result":2}',
            '{"type":"turn.result","result":1} {"type":"turn.result","result":2}',
            '{"type":"turn.result","result":1},',
            "1 2",
            "plain text",
            '  {"type":"turn.result","result":3}\t ',
        ),
        3,
        [{"result": 3, "type": "turn.result"}],
        id="trailing-text-skips-a-line-blanks-do-not",
    ),
    pytest.param(
        lines('{"type":"turn.result","result":' + "[" * 126 + "]" * 126 + "}"),
        nested(126),
        [{"result": nested(126), "type": "turn.result"}],
        id="127-levels-open",
    ),
    pytest.param(
        lines('{"type":"turn.result","result":' + "[" * 127 + "]" * 127 + "}"),
        MISSING,
        None,
        id="128-levels-open",
    ),
    pytest.param(
        lines(
            '{"type":"turn.result","result":"shallow"}',
            "[" * 200 + "]" * 200,
            '{"type":"turn.result","result":' + "[" * 200 + "]" * 200 + "}",
        ),
        "shallow",
        [{"result": "shallow", "type": "turn.result"}],
        id="200-levels-deep",
    ),
    pytest.param(
        lines(
            '{"type":"turn.result","result":"kept"}',
            '{"type":"turn.result","result":1e400}',
            '{"type":"turn.result","result":"\\ud800"}',
        ),
        "kept",
        [{"result": "kept", "type": "turn.result"}],
        id="lines-the-reader-rejects",
    ),
]


@pytest.mark.parametrize(("output", "expected", "expected_events"), STREAMS)
def test_lines(agent, output, expected, expected_events):
    agent(output)

    if expected is MISSING:
        assert_run_fails(MISSING, "x")
        return
    result, events = vurda.run("x")
    assert_same(result, expected)
    assert_same(events, expected_events)


def test_crlf_reads_like_lf(use_agent):
    # The typical stream, with every line ended by "\r\n".
    crlf = "".join(line + "\r\n" for line in PROGRESS_STREAM).encode()
    use_agent(f"import sys\nsys.stdout.buffer.write({crlf!r})\n")

    result, events = vurda.run("x")

    assert_same(result, PROGRESS_RESULT)
    assert_same(events, PROGRESS_EVENTS)


def test_large_output(agent):
    # Far beyond any pipe buffer, with a result longer than any line before it.
    long_text = "x" * 300_000
    progress = [f'{{"type":"progress","step":{step}}}' for step in range(20_000)]
    agent(lines(*progress, json.dumps({"type": "turn.result", "result": long_text})))

    result, events = vurda.run("x")

    assert result == long_text
    assert len(events) == 20_001
    assert events[12_345] == {"step": 12_345, "type": "progress"}


# --- Which event gives the result ---

SELECTIONS = [
    # (lines, result or MISSING)
    pytest.param(['{"type":"turn.result","result":null}'], None, id="null-result"),
    pytest.param(
        ['{"type":"turn.result","result":null}', '{"type":"turn.result"}', '{"type":"progress"}'],
        None,
        id="null-kept",
    ),
    pytest.param(
        ['{"type":"turn.result","result":"first"}', '{"type":"turn.result","other":1}'],
        "first",
        id="event-without-result-keeps-it",
    ),
    pytest.param(
        ['{"type":"turn.result","result":"first"}', '{"type":"turn.result","result":"second"}'],
        "second",
        id="later-wins",
    ),
    pytest.param(
        ['{"type":"turn.result","result":1}', '{"type":"turn.result","result":null}'],
        None,
        id="later-null-wins",
    ),
    pytest.param(['{"type":"turn.result","result":1,"result":2}'], 2, id="repeated-result-member"),
    pytest.param(['{"result":"before type","type":"turn.result"}'], "before type", id="member-order"),
    pytest.param(['{"\\u0074ype":"\\u0074urn.result","result":1}'], 1, id="escaped-type"),
    pytest.param(['{"type":"turn\\u002eresult","result":1}'], 1, id="escaped-dot"),
    pytest.param(['{"type":"progress","type":"turn.result","result":1}'], 1, id="later-type-member-wins"),
    pytest.param(['{"type":"turn.result","type":"progress","result":1}'], MISSING, id="later-type-member-loses"),
    pytest.param(['{"type":"turn.result"}'], MISSING, id="only-result-event-has-no-result"),
    pytest.param(['{"type":"turn.result","Result":1,"results":2}'], MISSING, id="result-member-misnamed"),
    pytest.param(['{"Type":"turn.result","result":1}'], MISSING, id="type-member-misnamed"),
    pytest.param(['{"result":1}'], MISSING, id="no-type"),
    pytest.param(['{"type":"progress","inner":{"type":"turn.result","result":1}}'], MISSING, id="nested-in-object"),
    pytest.param(['[{"type":"turn.result","result":1}]'], MISSING, id="nested-in-array"),
    pytest.param(['{"type":{"type":"turn.result"},"result":1}'], MISSING, id="nested-type"),
    pytest.param(
        ['{"type":"turn.result","result":{"type":"turn.result","result":"inner"}}'],
        {"result": "inner", "type": "turn.result"},
        id="result-holding-a-result-event",
    ),
    pytest.param(
        ['{"type":"turn.result","result":{"z":[1.0,2],"a":"\u00e9"}}'],
        {"a": "\u00e9", "z": [1.0, 2]},
        id="object-result",
    ),
    # Results that are falsy are results all the same.
    pytest.param(['{"type":"turn.result","result":false}'], False, id="false-result"),
    pytest.param(['{"type":"turn.result","result":0}'], 0, id="zero-result"),
    pytest.param(['{"type":"turn.result","result":""}'], "", id="empty-string-result"),
    pytest.param(['{"type":"turn.result","result":[]}'], [], id="empty-list-result"),
    pytest.param(['{"type":"turn.result","result":{}}'], {}, id="empty-object-result"),
]
SELECTIONS += [
    pytest.param([f'{{"type":{kind},"result":1}}'], MISSING, id=f"type-{kind}")
    for kind in ('["turn.result"]', "{}", "1", "null", "true")
]
SELECTIONS += [
    pytest.param([f'{{"type":{json.dumps(kind)},"result":1}}'], MISSING, id=f"type-{kind!r}")
    for kind in (
        "Turn.result",
        "TURN.RESULT",
        "turn.result ",
        " turn.result",
        "turn.result\n",
        "turn.result\x00",
        "turn.results",
        "turn",
    )
]


@pytest.mark.parametrize(("stream", "expected"), SELECTIONS)
def test_result_selection(agent, stream, expected):
    agent(lines(*stream))

    if expected is MISSING:
        assert_run_fails(MISSING, "x")
        return
    result, events = vurda.run("x")
    assert_same(result, expected)
    # Every line parses, so every line is an event.
    assert events == [json.loads(line) for line in stream]


@pytest.mark.parametrize("output", [b"", lines('{"type":"progress"}'), lines('{"type":"turn.result"}')])
@pytest.mark.parametrize(
    "flags",
    [{}, {"json_events": False}, {"json_result": False}, {"json_events": False, "json_result": False}],
)
def test_missing_result_whatever_the_flags(agent, leak_checked, output, flags):
    agent(output)

    with pytest.raises(RuntimeError) as excinfo:
        leak_checked(vurda.run, "x", **flags)
    assert str(excinfo.value) == MISSING


# --- The agent's command line ---

OMITTED = object()
FLAG_VALUES = [
    pytest.param(OMITTED, id="omitted"),
    None,
    True,
    pytest.param(numpy.bool_(True), id="numpy-True"),
    False,
    pytest.param(numpy.bool_(False), id="numpy-False"),
]


def flag_on(value):
    return value is OMITTED or value is None or bool(value)


@pytest.mark.parametrize("json_result", FLAG_VALUES)
@pytest.mark.parametrize("json_events", FLAG_VALUES)
def test_flags(agent, json_events, json_result):
    starts = agent(lines('{"type":"progress"}', '{"type":"turn.result","result":"r"}'))
    flags = {"json_events": json_events, "json_result": json_result}
    flags = {name: value for name, value in flags.items() if value is not OMITTED}
    events_wanted = flag_on(json_events)
    result_wanted = flag_on(json_result)

    result, events = vurda.run("the prompt", **flags)

    expected_args = ["--json-events"] * events_wanted + ["--json-result"] * result_wanted + ["the prompt"]
    assert [start["args"] for start in starts.starts()] == [expected_args]
    # The output is read for the result whether the agent was asked for it or not.
    assert result == "r"
    if events_wanted:
        assert events == [{"type": "progress"}, {"result": "r", "type": "turn.result"}]
    else:
        assert events is None


def test_flags_by_position(agent):
    starts = agent(RESULT_LINE)

    assert vurda.run("p", False, True) == (1, None)
    assert starts.starts()[0]["args"] == ["--json-result", "p"]


@pytest.mark.parametrize(
    "prompt",
    [
        "",
        "-",
        "--json-events",
        "-h --version",
        "two words",
        "  padded  ",
        "$(touch pwned) `id` ; rm -rf * | cat > out & echo $HOME",
        "line one\nline two\r\n",
        'it\'s "quoted" \\ back',
        "caf\u00e9 \u6f22\u5b57 \U0001f600",
        "\t\x01\x7f",
    ],
)
def test_prompt_passed_unchanged_and_last(agent, prompt):
    starts = agent(RESULT_LINE)

    vurda.run(prompt)

    assert [start["args"] for start in starts.starts()] == [["--json-events", "--json-result", prompt]]


@pytest.mark.parametrize("prompt", ["\x00", "a\x00b", "end\x00"])
def test_nul_byte_in_prompt(agent, leak_checked, prompt):
    starts = agent(RESULT_LINE)

    with pytest.raises(RuntimeError) as excinfo:
        leak_checked(vurda.run, prompt)
    assert str(excinfo.value) == "failed to execute codex: nul byte found in provided data"
    assert starts.starts() == []


# --- Failures of the agent ---


@pytest.mark.parametrize("status", [1, 3])
def test_agent_failing_after_a_result(agent, leak_checked, status):
    agent(lines(*PROGRESS_STREAM), status=status)

    with pytest.raises(RuntimeError) as excinfo:
        leak_checked(vurda.run, "x")
    assert str(excinfo.value) == f"codex exited with exit status: {status}"


def test_agent_killed_after_a_result(use_agent):
    use_agent(
        "import os, signal, sys\n"
        f"sys.stdout.buffer.write({RESULT_LINE!r})\n"
        "sys.stdout.flush()\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )

    assert_run_fails("codex exited with signal: 9 (SIGKILL)", "x")


@pytest.mark.parametrize("where", ["VURDA_BIN", "PATH"])
def test_missing_agent(monkeypatch, tmp_path, where):
    if where == "VURDA_BIN":
        monkeypatch.setenv("VURDA_BIN", str(tmp_path / "no-such-agent"))
    else:
        monkeypatch.setenv("PATH", str(tmp_path))

    assert_run_fails(f"failed to execute codex: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})", "x")


# --- Failures of the conversion to Python objects pass through unchanged ---


class LoadsRefused(Exception):
    pass


@pytest.fixture(params=["fake-result", "agent"])
def result_source(request, monkeypatch, agent):
    """Makes the next run produce a result either way: from VURDA_FAKE_RESULT
    or from an agent."""
    agent(lines(*PROGRESS_STREAM))
    if request.param == "fake-result":
        monkeypatch.setenv("VURDA_FAKE_RESULT", '{"a":1}')


def test_exception_from_loads_passes_through(monkeypatch, result_source):
    refusal = LoadsRefused("no")

    def refuse(text):
        raise refusal

    monkeypatch.setattr(json, "loads", refuse)

    with pytest.raises(LoadsRefused) as excinfo:
        vurda.run("x")
    assert excinfo.value is refusal
    frames = []
    traceback = excinfo.value.__traceback__
    while traceback is not None:
        frames.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    assert "refuse" in frames


def test_json_that_cannot_be_imported(monkeypatch, result_source):
    monkeypatch.setitem(sys.modules, "json", None)
    # Whatever the interpreter raises for this import is what must come out.
    with pytest.raises(ImportError) as own:
        __import__("json")

    with pytest.raises(ImportError) as excinfo:
        vurda.run("x")
    assert excinfo.type is own.type
    assert str(excinfo.value) == str(own.value) == "import of json halted; None in sys.modules"


def test_json_without_loads(monkeypatch, result_source):
    monkeypatch.delattr(json, "loads")

    with pytest.raises(AttributeError) as excinfo:
        vurda.run("x")
    assert "loads" in str(excinfo.value)


def test_result_and_events_each_loaded_once(monkeypatch, agent):
    agent(lines(*PROGRESS_STREAM))
    calls = []
    real_loads = json.loads

    def loads(*args, **kwargs):
        calls.append((args, kwargs))
        return real_loads(*args, **kwargs)

    monkeypatch.setattr(json, "loads", loads)

    vurda.run("x")
    vurda.run("x", json_events=False)

    result_text = '{"a":"done","b":true}'
    events_text = (
        '[{"step":1,"type":"progress"},[1,2],'
        '{"result":{"a":"done","b":true},"type":"turn.result"},'
        '{"step":2,"type":"progress"}]'
    )
    assert calls == [((result_text,), {}), ((events_text,), {}), ((result_text,), {})]


@pytest.mark.parametrize("failing_call", [1, 2])
def test_loads_failing_for_result_or_events(monkeypatch, agent, leak_checked, failing_call):
    agent(lines(*PROGRESS_STREAM))
    calls = []
    real_loads = json.loads

    def loads(text):
        calls.append(text)
        if len(calls) == failing_call:
            raise LoadsRefused(text)
        return real_loads(text)

    monkeypatch.setattr(json, "loads", loads)

    with pytest.raises(LoadsRefused):
        leak_checked(vurda.run, "x")
    # A failed result is not followed by converting the events.
    assert len(calls) == failing_call
