"""Repeated decoding and fragment making, successful and failing, hold no memory afterwards.

Each case runs a few thousand times after a warm-up; a leak of a single block per run would show
as thousands of blocks, so the threshold leaves room for the interpreter's own caches.
"""

import tracemalloc

import pytest

import tarvix
from helpers_decode import growth_in_blocks

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

ITERATIONS = 2000
TOLERATED_BLOCKS = 100

DOCUMENT = (
    '{"name": "caf\\u00e9 \\ud83d\\ude00", "items": [1, -2, 18446744073709551616, -9223372036854775809, '
    '2.5e-3, 1e-400, true, false, null, "' + "x" * 64 + '\\n"], "nested": {"a": [[], {}], "a": [{"b": "c"}]}, '
    '"big": ' + "9" * 80 + "}"
)


def swallow(call, *args, **kwargs):
    """Runs the call and drops the exception it raises."""

    def action():
        try:
            call(*args, **kwargs)
        except Exception:
            pass

    return action


def raising_hook(d):
    if "stop" in d:
        raise KeyError("stop")
    return d


LOADS_CASES = {
    "document-str": swallow(loads, DOCUMENT),
    "document-bytes": swallow(loads, DOCUMENT.encode()),
    "with-hook": swallow(loads, DOCUMENT, object_hook=lambda d: [d]),
    "unexpected-eof-deep": swallow(loads, DOCUMENT[:-40]),
    "after-escape": swallow(loads, '[{"k": ["' + "a" * 40 + '\\t\\u00e9", 1, {"z": ['),
    "expected-eof": swallow(loads, DOCUMENT + " x"),
    "keyword": swallow(loads, '{"a": [1, {"b": nul'),
    "bad-key": swallow(loads, '{"a": {"b": 1, 2: 3}}'),
    "bad-escape": swallow(loads, '[{"a": "xy\\uD83D\\u0041"}]'),
    "control": swallow(loads, '[{"a": "x\\ny\x01"}]'),
    "invalid-utf8": swallow(loads, b'{"a": ["ok", "\xff"]}'),
    "invalid-number": swallow(loads, '{"a": [1, 2, 1e400]}'),
    "int-digit-limit": swallow(loads, "[" + "1" * 5000 + "]"),
    "raising-hook": swallow(loads, '[{"a": {"b": 1}}, {"stop": 1}, {"c": 2}]', object_hook=raising_hook),
    "not-str": swallow(loads, bytearray(b"[]")),
    "surrogate-str": swallow(loads, '"\ud800"'),
    "binding-errors": swallow(loads, json="1", object_hook=None),
    "bad-hook": swallow(loads, "{}", object_hook=len),
}

FRAGMENT_CASES = {
    "valid": swallow(Fragment, DOCUMENT.encode()),
    "no-validation": swallow(Fragment, b"\xff{", validate=False),
    "invalid": swallow(Fragment, DOCUMENT.encode()[:-40]),
    "utf8-failure": swallow(Fragment, b'{"a": "\\n\xe2\x82"}'),
    "bad-validate": swallow(Fragment, b"1", validate=1),
    "not-bytes": swallow(Fragment, "1"),
    "dumps-fragments": swallow(dumps, [Fragment(b"[1, 2]"), {"k": Fragment(b"{}")}]),
}


@pytest.mark.parametrize("action", list(LOADS_CASES.values()), ids=list(LOADS_CASES))
def test_loads_leaks_nothing(action):
    assert growth_in_blocks(action, ITERATIONS) < TOLERATED_BLOCKS


@pytest.mark.parametrize("action", list(FRAGMENT_CASES.values()), ids=list(FRAGMENT_CASES))
def test_fragments_leak_nothing(action):
    assert growth_in_blocks(action, ITERATIONS) < TOLERATED_BLOCKS


def test_deep_failures_release_their_stacks():
    # the decoder's and the validator's own stacks come from the interpreter's allocator
    deep = "[" * 5000 + '{"a":' * 5000
    actions = [swallow(loads, deep), swallow(Fragment, deep.encode())]
    tracemalloc.start()
    try:
        for action in actions:
            action()
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(200):
            for action in actions:
                action()
        growth = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    assert growth < 64 * 1024
