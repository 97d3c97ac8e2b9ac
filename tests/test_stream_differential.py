"""`stream` against `run` on the same agent output: the same events (the same
types throughout, keys in the same order, zeros of the same sign), the same
result, and the same error class and text.

Each output is written by a tiny agent exactly as given, once whole (by cat)
and once in pieces with a pause after each (one byte at a time for short
outputs), so that lines, "\\r\\n" and multi-byte characters also arrive split
across reads. Where `run` raises, `stream` must raise the same after yielding
what it had: the events of every line before the first line that is not UTF-8
(all of them if there is none), which is what `run` returns for that part of
the output followed by a result line of its own.
"""

import signal
import sys
from pathlib import Path

import pytest
from conftest import assert_same

import vurda

CORPUS = Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
RESULT = b'{"type":"turn.result","result":{"b":[1,2.5],"a":"done"}}'
# Appended to an output to learn from run which events it holds; never the agent's own.
SENTINEL = b'{"type":"turn.result","result":"sentinel \\u2713"}'


def lines(*texts):
    return b"".join(text + b"\n" for text in texts)


def nested(depth, opening=b"[", closing=b"]"):
    return opening * depth + closing * depth


def nested_objects(depth):
    return b'{"a":' * depth + b"null" + b"}" * depth


def corpus_cases():
    for path in sorted((CORPUS / "json").iterdir()):
        text = path.read_bytes()
        yield pytest.param(text, 0, id=f"json/{path.name}")
        one_line = text.replace(b"\r", b" ").replace(b"\n", b" ")
        yield pytest.param(lines(one_line, RESULT), 0, id=f"json/{path.name}-one-line")
    for path in sorted((CORPUS / "pipeline").iterdir()):
        yield pytest.param(path.read_bytes(), 0, id=f"pipeline/{path.name}")


# (output, how the agent ends: an exit status or a signal), by name.
HAND_PICKED = {
    "skipped-lines": (
        lines(b"thinking...", b"", b"   ", b"\t", b"1 2", b'{"a":1}x', b"{", b"nul", b"[1,]", RESULT, b"tail"),
        0,
    ),
    "byte-order-mark": (b"\xef\xbb\xbf" + lines(b'{"type":"first"}', RESULT), 0),
    "crlf": (b'{"type":"a"}\r\n\r\n  \r\n' + RESULT + b"\r\n" + b'{"type":"b"}\r\n', 0),
    "cr-inside-and-alone": (lines(b'{"a":\r1}', b"\r", b"\r\r", RESULT) + b'{"type":"last"}\r', 0),
    "last-line-without-newline": (lines(b'{"type":"progress"}') + RESULT, 0),
    "result-replaced-and-kept": (
        lines(
            b'{"type":"turn.result","result":"first"}',
            b'{"type":"turn.result"}',
            b'{"type":"turn.result","result":null}',
            b'{"type":["turn.result"],"result":4}',
            b'{"type":"turn.result ","result":5}',
            b'{"type":"Turn.result","result":6}',
        ),
        0,
    ),
    # a key first met in a line that does not read, then in lines that do
    "key-in-a-skipped-line": (lines(b'{"kk":1}x', b'{"kk":2}', b'{"kk":3,"zz":[}', b'{"zz":4,"kk":5}', RESULT), 0),
    "scalars-and-arrays": (lines(b"1", b'"text"', b"true", b"false", b"null", b"[]", b"{}", RESULT), 0),
    "many-small-events": (lines(*[b'{"type":"tick","n":%d}' % n for n in range(2000)], RESULT), 0),
    "long-line": (lines(b'{"type":"long","text":"' + b"x\\n\xc3\xa9" * 70_000 + b'"}', RESULT), 0),
    # invalid UTF-8 at several offsets
    "bad-utf8-first-byte": (b"\xff" + lines(RESULT), 0),
    "bad-utf8-in-skipped-line": (lines(b'{"type":"a"}', b"plain \xfe text", RESULT), 0),
    "bad-utf8-in-string-after-events": (lines(b'{"type":"a"}', b"[2]", b'{"t":"\xc3\x28"}', RESULT), 0),
    "bad-utf8-after-result": (lines(RESULT, b'{"type":"b"}', b"\x80"), 0),
    "bad-utf8-overlong": (lines(b'{"type":"a"}', b'"\xc0\xaf"', RESULT), 0),
    "bad-utf8-surrogate": (lines(b'{"type":"a"}', b'"\xed\xa0\x80"', RESULT), 0),
    "bad-utf8-beyond-unicode": (lines(b'{"type":"a"}', b'"\xf4\x90\x80\x80"', RESULT), 0),
    "bad-utf8-second-byte-missing": (lines(RESULT, b'"\xe0\x80"'), 0),
    "bad-utf8-fourth-byte": (lines(RESULT, b'"\xf0\x9f\x98\x28"'), 0),
    "mid-character-at-end": (lines(RESULT) + b'{"t":"\xe2\x9c', 0),
    "mid-character-at-end-after-newline": (lines(RESULT, b'"\xf0\x9f\x98'), 0),
    "lone-lead-byte-at-end": (lines(RESULT) + b"\xe0", 0),
    # missing result
    "empty-output": (b"", 0),
    "only-blank-lines": (b"\n\n  \r\n\t\n", 0),
    "result-event-without-result": (lines(b'{"type":"a"}', b'{"type":"turn.result","status":"done"}'), 0),
    "result-nested-only": (
        lines(b'[{"type":"turn.result","result":1}]', b'{"x":{"type":"turn.result","result":2}}'),
        0,
    ),
    # how the agent ends
    "status-after-result": (lines(b'{"type":"a"}', RESULT, b'{"type":"b"}'), 3),
    "status-and-bad-utf8": (lines(b'{"type":"a"}', b"\xff", RESULT), 1),
    "status-and-no-output": (b"", 1),
    "status-without-result": (lines(b'{"type":"a"}'), 255),
    "signal-after-result": (lines(b'{"type":"a"}', RESULT), signal.SIGTERM),
    "signal-and-no-output": (b"", signal.SIGKILL),
    # values
    "duplicate-keys": (
        lines(
            b'{"type":"x","a":1,"a":{"b":2},"a":[3]}',
            b'{"type":"turn.result","type":"other","result":1}',
            b'{"type":"other","type":"turn.result","result":2,"result":3}',
        ),
        0,
    ),
    "big-ints": (
        lines(
            b"18446744073709551615",
            b"18446744073709551616",
            b"-9223372036854775808",
            b"-9223372036854775809",
            b"[9223372036854775807,9223372036854775808,-1,0]",
            b'{"type":"turn.result","result":18446744073709551615}',
        ),
        0,
    ),
    # integers at the edges of those a tape keeps in one word (56 bits, with the sign)
    "integers-of-one-word-and-two": (
        lines(
            b"[36028797018963967,36028797018963968,36028797018963969]",
            b"[-36028797018963968,-36028797018963969,-36028797018963967]",
            b"[72057594037927935,72057594037927936,-72057594037927936,9223372036854775807]",
            b"[0,-0,1,-1,255,256,257,-5,-6,1e2,-1e0,2147483648,-2147483649,4294967296]",
            b'{"type":"turn.result","result":[-36028797018963968,36028797018963967]}',
        ),
        0,
    ),
    "zeros-and-floats": (
        lines(
            b"-0",
            b"-0.0",
            b"0.0",
            b"[-0,0,-0e0,0e-5]",
            b"1e400",
            b"-1e400",
            b"[1e400]",
            b"1e-400",
            b"5e-324",
            b"1.7976931348623157e308",
            b"0.1",
            b"1E+2",
            b"100000000000000000000000.5",
            b'{"type":"turn.result","result":-0.0}',
        ),
        0,
    ),
    "depth-127-128-129": (
        lines(
            nested(127),
            nested(128),
            nested(129),
            nested_objects(127),
            nested_objects(128),
            nested_objects(129),
            b'{"type":"turn.result","result":' + nested(126) + b"}",
        ),
        0,
    ),
    "escapes": (
        lines(
            b'{"type":"\\u0074urn.result","result":"\\ud83d\\ude00 \\/ \\" \\\\ \\b\\f\\n\\r\\t"}',
            b'["\\u00e9", "\\u2713", "\\uFFFF", "\\ud800", "\\udc00x", "\\ud800\\u0041"]',
            b'{"\\u0000":"\\u0000","a\\u0000b":1}',
            b'"bad escape \\x"',
            b'"raw \x01 control"',
            b'"raw \x00 nul"',
            b'"\x7f"',
        ),
        0,
    ),
    # strings read and decoded in one pass while they stay within Latin-1:
    # characters and escapes at the edges of 16-byte blocks, long strings,
    # and strings that leave Latin-1 (or fail) after some of it
    "latin1-strings": (
        lines(
            *[b'["' + b"a" * k + b"\xc3\xa9" + b"b" * (30 - k) + b'"]' for k in range(12, 19)],
            *[b'["' + b"a" * k + b'\\u00ff\\n"]' for k in range(13, 18)],
            b'{"t":"' + b"\xc3\xa9\\n\xc2\xa0x" * 700 + b'"}',
            b'["\xc3\xa9", "", "a", "\\u0080\\u00e9\\u0100", "\xc3\xa9\xe2\x9c\x93", "\xc3\xbf\\ud83d\\ude00"]',
            b'["\xc3\xa9\x01"]',
            b'["\xc3\xa9\\x"]',
            b'["\xc3\xa9\\u00"]',
            b'["' + b"\xc3\xa9" * 40,
            RESULT,
        ),
        0,
    ),
    "latin1-then-bad-utf8": (lines(b'["\xc3\xa9"]', b'["\xc3\xa9\xc3"]', RESULT), 0),
    "key-order": (
        lines(
            '{"z":1,"é":2,"e":3,"\\uffff":4,"😀":5,"\\ud83d\\ude00x":6,"":7,"Z":8}'.encode(),
            b'{"type":"turn.result","result":{"b":1,"a":{"d":1,"c":2}}}',
        ),
        0,
    ),
}


def hand_picked_cases():
    for name, (output, ending) in HAND_PICKED.items():
        yield pytest.param(output, ending, id=name)


def padding(count):
    """Events enough that the stream reads them on its threads, written whole:
    keys out of order, more distinct keys than a cache of keys holds, escapes,
    and characters of Latin-1 and beyond."""
    return lines(
        *[
            b'{"type":"tick","z%d":%d,"id":"evt_%d","text":"caf\\u00e9 \\"%d\\"\\n \xc3\xa9 \xe2\x9c\x93 %s",'
            b'"nested":{"b":[%d,-1.5,true,null],"a":{}}}' % (n % 1500, n, n, n, b"x" * (n % 50), n)
            for n in range(count)
        ]
    )


PADDING = padding(12000)  # some 2 MB: dozens of runs of lines, read by the threads in turn

# Hand-picked outputs behind the padding, so that their lines fall in runs read on the threads.
BEHIND_PADDING = [
    "skipped-lines",
    "crlf",
    "last-line-without-newline",
    "result-replaced-and-kept",
    "bad-utf8-in-skipped-line",
    "bad-utf8-in-string-after-events",
    "mid-character-at-end",
    "status-and-bad-utf8",
    "duplicate-keys",
    "escapes",
    "key-order",
    "long-line",
]


def threaded_cases():
    for name in BEHIND_PADDING:
        output, ending = HAND_PICKED[name]
        yield pytest.param(PADDING + output, ending, id=f"behind-padding-{name}")
    yield pytest.param(PADDING + b"\xff\n" + PADDING + RESULT, 0, id="bad-utf8-between-paddings")
    yield pytest.param(PADDING + PADDING[: len(PADDING) // 2 + 7], 0, id="padding-cut-mid-line")
    # Arrays of integers, whose tapes outgrow their lines, in lines of 2 MB and more.
    yield pytest.param(
        PADDING + lines(*(integer_line(n, 1_000_000 + n) for n in range(4)), RESULT) + PADDING,
        0,
        id="arrays-of-integers",
    )
    # Lines of 3 MB and one of 17 MB, more than may wait between the threads and the caller.
    yield pytest.param(
        PADDING + lines(*(large_line(n, 3_000_000) for n in range(6)), large_line(6, 17_000_000), RESULT) + PADDING,
        0,
        id="lines-larger-than-what-may-wait",
    )


def large_line(number, size):
    """An event of about `size` bytes: a long string with escapes and characters beyond Latin-1."""
    piece = b"caf\\u00e9 \\u2713 \\n x "
    return b'{"type":"large","n":%d,"text":"%s"}' % (number, piece * (size // len(piece)))


def integer_line(number, count):
    """An array of `count` integers, small ones mostly, with some beyond a tape's word."""
    values = [(n * 7919) % 1000 - 500 if n % 97 else (-1) ** n * (2**55 + n) for n in range(count)]
    return b"[%d,%s]" % (number, b",".join(b"%d" % value for value in values))


def ending_line(ending):
    """The shell's last line for an agent that ends by `ending`."""
    if isinstance(ending, signal.Signals):
        return f"kill -{ending.name[3:]} $$\nsleep 60"
    return f"exit {ending}"


@pytest.fixture
def agent_writing(make_agent, monkeypatch, tmp_path):
    """agent_writing(output, ending, in_pieces): VURDA_BIN names an agent that
    writes `output` exactly, in one write (cat) or in pieces with a pause after
    each, then exits with the status `ending` or kills itself with the signal
    `ending`."""
    made = {}

    def use(output, ending, in_pieces):
        key = (output, ending, in_pieces)
        if key not in made:
            data = tmp_path / f"output-{len(made)}"
            data.write_bytes(output)
            if in_pieces:
                # One byte at a time where that stays quick, else some 64 pieces of an odd size.
                piece = 1 if len(output) < 256 else len(output) // 64 | 1
                writer = (
                    f"{sys.executable} -S -c 'import os, sys, time\n"
                    f'data = open(sys.argv[1], "rb").read()\n'
                    f"for start in range(0, len(data), {piece}):\n"
                    f"    view = memoryview(data)[start : start + {piece}]\n"
                    f"    while view:\n"
                    f"        view = view[os.write(1, view) :]\n"
                    f"    time.sleep(0.0002)' {str(data)!r}"
                )
            else:
                writer = f"cat {str(data)!r}"
            made[key] = make_agent(f"#!/bin/sh\n{writer}\n{ending_line(ending)}\n", name=f"agent-{len(made)}")
        monkeypatch.setenv("VURDA_BIN", str(made[key]))

    return use


def outcome_of(call):
    """(value, None) or (None, (class, text)) of call()."""
    try:
        return call(), None
    except Exception as error:
        return None, (type(error), str(error))


def streamed():
    """Everything vurda.stream yields, its result, and its error."""
    events = []
    agent = vurda.stream("differential")
    try:
        with agent:
            for event in agent:
                events.append(event)
    except Exception as error:
        return events, None, (type(error), str(error))
    return events, agent.result, None


def good_prefix(output):
    """The lines before the first line that holds a byte that is not UTF-8."""
    try:
        output.decode()
    except UnicodeDecodeError as error:
        return output[: output.rfind(b"\n", 0, error.start) + 1]
    return output


@pytest.mark.parametrize("in_pieces", [False, True], ids=["whole", "in-pieces"])
@pytest.mark.parametrize(("output", "ending"), [*corpus_cases(), *hand_picked_cases(), *threaded_cases()])
def test_stream_gives_what_run_gives(agent_writing, output, ending, in_pieces):
    agent_writing(output, ending, in_pieces=False)
    ran, run_error = outcome_of(lambda: vurda.run("differential"))
    if run_error is not None:
        # What run holds up to the failure: its events for the good part, ended well.
        agent_writing(good_prefix(output) + b"\n" + SENTINEL + b"\n", 0, in_pieces=False)
        _, expected_events = vurda.run("differential")
        expected_events.pop()
    else:
        expected_result, expected_events = ran

    agent_writing(output, ending, in_pieces)
    events, result, error = streamed()

    # The same failure, of the agent's own class in a stream.
    assert error == (None if run_error is None else (vurda.AgentError, run_error[1]))
    assert run_error is None or run_error[0] is RuntimeError
    assert_same(events, expected_events)
    if run_error is None:
        assert_same(result, expected_result)
