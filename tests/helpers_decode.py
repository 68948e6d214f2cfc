"""Shared checks and failure tables for the decoder, fragment and corpus tests.

The tables hold documents as `str`; a test that needs bytes encodes them as UTF-8. Offsets are
byte offsets of that UTF-8 form, counted from the first byte of the document.
"""

import gc
import struct
import sys

import pytest

from conftest import note_of

UNEXPECTED_EOF = "unexpected EOF"
EXPECTED_EOF = "expected EOF"
EXPECTED_NULL = 'expected "null"'
EXPECTED_TRUE = 'expected "true"'
EXPECTED_FALSE = 'expected "false"'
EXPECTED_LIST_ITEM = "expected list item"
EXPECTED_MAP_ITEM = "expected map item"
EXPECTED_DIGIT = "expected a decimal digit"
EXPECTED_VALUE = "expected a JSON value"
INVALID_UTF8 = "invalid UTF-8 encoding"
INVALID_ESCAPE = "invalid string escape sequence"
INVALID_NUMBER = "invalid number"
UNESCAPED_CONTROL = "unescaped control character in string"


def location(offset):
    return f"at input location {offset}"


def raised_by(call, *args, **kwargs):
    """The exception that `call(*args, **kwargs)` raises (the call must raise)."""
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    return info.value


def check_decode_error(exception, message, offset):
    """A decode error of the module's own: a plain ValueError, its message alone, one note."""
    assert type(exception) is ValueError, repr(exception)
    assert exception.args == (message,), exception.args
    assert note_of(exception) == location(offset), (note_of(exception), offset)
    assert exception.__cause__ is None


def expect_decode_error(call, document, message, offset):
    check_decode_error(raised_by(call, document), message, offset)


def failure_signature(exception):
    """What two decode failures must share: the class, the message (not for UTF-8 failures,
    whose texts differ between the decoder and the validator) and the offset note."""
    if isinstance(exception, UnicodeDecodeError):
        return ("UnicodeDecodeError", note_of(exception))
    return (type(exception).__name__, exception.args, note_of(exception))


def float_bits(value):
    return struct.pack("<d", value)


def assert_same_value(actual, expected):
    """Deep equality that also requires equal types, equal key order and bit-identical floats."""
    pending = [(actual, expected, "$")]
    while pending:
        a, b, path = pending.pop()
        assert type(a) is type(b), f"{path}: {type(a).__name__} != {type(b).__name__}"
        if isinstance(a, float):
            assert float_bits(a) == float_bits(b), f"{path}: {a!r} != {b!r}"
        elif isinstance(a, list):
            assert len(a) == len(b), f"{path}: length {len(a)} != {len(b)}"
            pending.extend((x, y, f"{path}[{i}]") for i, (x, y) in enumerate(zip(a, b)))
        elif isinstance(a, dict):
            assert list(a) == list(b), f"{path}: keys {list(a)[:5]}... != {list(b)[:5]}..."
            pending.extend((a[k], b[k], f"{path}.{k}") for k in a)
        else:
            assert a == b, f"{path}: {a!r} != {b!r}"


def growth_in_blocks(action, iterations=2000, warmup=200):
    """How many more memory blocks the interpreter holds after `iterations` more runs of
    `action` than after a warm-up: a leak of one block per run shows as `iterations`."""
    for _ in range(warmup):
        action()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(iterations):
        action()
    gc.collect()
    return sys.getallocatedblocks() - before


# Grammar failures that the decoder and the fragment validator report alike.
STRUCTURE_ERRORS = [
    ("", UNEXPECTED_EOF, 0),
    ("   ", UNEXPECTED_EOF, 3),
    (" \t\r\n", UNEXPECTED_EOF, 4),
    ("1 2", EXPECTED_EOF, 2),
    ("[1] x", EXPECTED_EOF, 4),
    ("[1]]", EXPECTED_EOF, 3),
    ('{"a":1}}', EXPECTED_EOF, 7),
    ('"a" "b"', EXPECTED_EOF, 4),
    ("nullx", EXPECTED_EOF, 4),
    ("truefalse", EXPECTED_EOF, 4),
    ("nul", EXPECTED_NULL, 1),
    ("n", EXPECTED_NULL, 1),
    ("nuxl", EXPECTED_NULL, 1),
    ("[tru]", EXPECTED_TRUE, 2),
    ("tRue", EXPECTED_TRUE, 1),
    ("fals", EXPECTED_FALSE, 1),
    ("[1, f]", EXPECTED_FALSE, 5),
    ("True", EXPECTED_VALUE, 0),
    ("NULL", EXPECTED_VALUE, 0),
    ("]", EXPECTED_VALUE, 0),
    ("}", EXPECTED_VALUE, 0),
    (",", EXPECTED_VALUE, 0),
    (":", EXPECTED_VALUE, 0),
    ("'a'", EXPECTED_VALUE, 0),
    ("[1,]", EXPECTED_VALUE, 3),
    ("[,1]", EXPECTED_VALUE, 1),
    ("[1,,2]", EXPECTED_VALUE, 3),
    ('{"a":}', EXPECTED_VALUE, 5),
    ('{"a"::1}', EXPECTED_VALUE, 5),
    ("[", UNEXPECTED_EOF, 1),
    ("[[", UNEXPECTED_EOF, 2),
    ("[1", UNEXPECTED_EOF, 2),
    ("[1 ", UNEXPECTED_EOF, 3),
    ("[1,", UNEXPECTED_EOF, 3),
    ("[1, ", UNEXPECTED_EOF, 4),
    ("[1 2]", EXPECTED_LIST_ITEM, 4),
    ("[true false]", EXPECTED_LIST_ITEM, 7),
    ("[nullx]", EXPECTED_LIST_ITEM, 6),
    ("[1}", EXPECTED_LIST_ITEM, 3),
    ("[1:", EXPECTED_LIST_ITEM, 3),
    ("[01]", EXPECTED_LIST_ITEM, 3),
    ("{", UNEXPECTED_EOF, 1),
    ("{ ", UNEXPECTED_EOF, 2),
    ('{"a":', UNEXPECTED_EOF, 5),
    ('{"a": ', UNEXPECTED_EOF, 6),
    ('{"a":1', UNEXPECTED_EOF, 6),
    ('{"a":1 ', UNEXPECTED_EOF, 7),
    ('{"a":1,"b":', UNEXPECTED_EOF, 11),
    ('{"a"', EXPECTED_MAP_ITEM, 4),
    ('{"a" ', EXPECTED_MAP_ITEM, 5),
    ('{"a" 1}', EXPECTED_MAP_ITEM, 5),
    ('{"a",1}', EXPECTED_MAP_ITEM, 4),
    ("{,", EXPECTED_MAP_ITEM, 2),
    ("{ ,", EXPECTED_MAP_ITEM, 3),
    ("{1:2}", EXPECTED_MAP_ITEM, 2),
    ("{]", EXPECTED_MAP_ITEM, 2),
    ("{'a':1}", EXPECTED_MAP_ITEM, 2),
    ('{"a":1,', EXPECTED_MAP_ITEM, 7),
    ('{"a":1, ', EXPECTED_MAP_ITEM, 8),
    ('{"a":1,}', EXPECTED_MAP_ITEM, 7),
    ('{"a":1,,}', EXPECTED_MAP_ITEM, 7),
    ('{"a":1, 2:3}', EXPECTED_MAP_ITEM, 8),
    ('{"a":1,"b"', EXPECTED_MAP_ITEM, 10),
    ('{"a":1,"b" ', EXPECTED_MAP_ITEM, 11),
    ('{"a":1,"b"x', EXPECTED_MAP_ITEM, 10),
    ('{"a":1,"b" 2}', EXPECTED_MAP_ITEM, 11),
    ('{"a":1 "b":2}', EXPECTED_MAP_ITEM, 8),
    ('{"a":1]', EXPECTED_MAP_ITEM, 7),
    ('{"a":1 x', EXPECTED_MAP_ITEM, 8),
    # offsets count UTF-8 bytes, not characters
    ('"é" x', EXPECTED_EOF, 5),
    ('["😀", x]', EXPECTED_VALUE, 9),
    ('{"ключ": 1 2}', EXPECTED_MAP_ITEM, 16),
]

NUMBER_ERRORS = [
    ("-", UNEXPECTED_EOF, 1),
    ("-a", EXPECTED_DIGIT, 2),
    ("--1", EXPECTED_DIGIT, 2),
    ("-.5", EXPECTED_DIGIT, 2),
    ("- 1", EXPECTED_DIGIT, 2),
    ("-Infinity", EXPECTED_DIGIT, 2),
    ("-NaN", EXPECTED_DIGIT, 2),
    ("+1", EXPECTED_VALUE, 0),
    (".5", EXPECTED_VALUE, 0),
    ("Infinity", EXPECTED_VALUE, 0),
    ("NaN", EXPECTED_VALUE, 0),
    ("1.", UNEXPECTED_EOF, 2),
    ("1.e5", EXPECTED_DIGIT, 3),
    ("1.x", EXPECTED_DIGIT, 3),
    ("0.e1", EXPECTED_DIGIT, 3),
    ("1e", UNEXPECTED_EOF, 2),
    ("1E", UNEXPECTED_EOF, 2),
    ("1e+", UNEXPECTED_EOF, 3),
    ("1E-", UNEXPECTED_EOF, 3),
    ("1.0e", UNEXPECTED_EOF, 4),
    ("1e+x", EXPECTED_DIGIT, 4),
    ("1ex", EXPECTED_DIGIT, 3),
    ("1e.5", EXPECTED_DIGIT, 3),
    ("1e+-1", EXPECTED_DIGIT, 4),
    ("[-]", EXPECTED_DIGIT, 3),
    ("[1.]", EXPECTED_DIGIT, 4),
    ("[2.", UNEXPECTED_EOF, 3),
    ('{"a":1e}', EXPECTED_DIGIT, 8),
    ("01", EXPECTED_EOF, 1),
    ("-01", EXPECTED_EOF, 2),
    ("0123", EXPECTED_EOF, 1),
    ("00", EXPECTED_EOF, 1),
    ("1.5.5", EXPECTED_EOF, 3),
    ("1e5e5", EXPECTED_EOF, 3),
    ("0x10", EXPECTED_EOF, 1),
    ("1a", EXPECTED_EOF, 1),
    ("-1x", EXPECTED_EOF, 2),
    ("1.5e3x", EXPECTED_EOF, 5),
    ("[1a]", EXPECTED_LIST_ITEM, 3),
    ('{"a":1a}', EXPECTED_MAP_ITEM, 7),
    ("1e400", INVALID_NUMBER, 5),
    ("1e400 ", INVALID_NUMBER, 5),
    ("-1e400", INVALID_NUMBER, 6),
    ("[1e400, 1]", INVALID_NUMBER, 6),
    ("1.7976931348623159e308", INVALID_NUMBER, 22),
    ("-1.7976931348623159e308", INVALID_NUMBER, 23),
    ("1" + "0" * 400 + ".0", INVALID_NUMBER, 403),
    ("0." + "0" * 500 + "1e900", INVALID_NUMBER, 507),
]

# String failures. In each document below the escape's backslash stands at B = 4 ('["xy' before it).
STRING_ERRORS = [
    ('"', UNEXPECTED_EOF, 1),
    ('"abc', UNEXPECTED_EOF, 4),
    ('"' + "a" * 1000, UNEXPECTED_EOF, 1001),
    ('"\\', UNEXPECTED_EOF, 2),
    ('"ab\\n', UNEXPECTED_EOF, 5),
    ('["xy\\', UNEXPECTED_EOF, 5),
    ('["xy\\x41"]', INVALID_ESCAPE, 6),
    ('["xy\\U0041"]', INVALID_ESCAPE, 6),
    ('["xy\\a"]', INVALID_ESCAPE, 6),
    ('["xy\\0"]', INVALID_ESCAPE, 6),
    ("[\"xy\\'\"]", INVALID_ESCAPE, 6),
    ('["xy\\ "]', INVALID_ESCAPE, 6),
    ('["xy\\\x01"]', INVALID_ESCAPE, 6),
    ('["xy\\é"]', INVALID_ESCAPE, 6),
    ('["xy\\u', UNEXPECTED_EOF, 6),
    ('["xy\\u12', UNEXPECTED_EOF, 6),
    ('["xy\\u123', UNEXPECTED_EOF, 6),
    ('["xy\\u12G4"]', INVALID_ESCAPE, 10),
    ('["xy\\u12"]', INVALID_ESCAPE, 10),
    ('["xy\\u-123"]', INVALID_ESCAPE, 10),
    ('["xy\\u é"]', INVALID_ESCAPE, 10),
    ('["xy\\uDC00"]', INVALID_ESCAPE, 10),
    ('["xy\\udfff"]', INVALID_ESCAPE, 10),
    ('["xy\\uD83D"]', INVALID_ESCAPE, 10),
    ('["xy\\uD83D', INVALID_ESCAPE, 10),
    ('["xy\\uD83D\\', INVALID_ESCAPE, 10),
    ('["xy\\uD83Dx"]', INVALID_ESCAPE, 10),
    ('["xy\\uD83D\\n"]', INVALID_ESCAPE, 10),
    ('["xy\\uDBFF\\"]', INVALID_ESCAPE, 10),
    ('["xy\\uD83D\\u', UNEXPECTED_EOF, 12),
    ('["xy\\uD83D\\uDE0', UNEXPECTED_EOF, 12),
    ('["xy\\uD83D\\uDE0"]', INVALID_ESCAPE, 16),
    ('["xy\\uD83D\\uDEX0"]', INVALID_ESCAPE, 16),
    ('["xy\\uD83D\\u0041"]', INVALID_ESCAPE, 16),
    ('["xy\\uD83D\\uD83D"]', INVALID_ESCAPE, 16),
    ('["xy\\uD83D\\uE000"]', INVALID_ESCAPE, 16),
    # a \u window of four bytes that ends inside a multi-byte character is not UTF-8 on its own
    ('["xy\\uABCé"]', INVALID_UTF8, 6),
    ('["xy\\u1😀"]', INVALID_UTF8, 6),
    ('["xy\\u😀"]', INVALID_ESCAPE, 10),
    ('["xy\\uD83D\\uDE0é"]', INVALID_UTF8, 12),
    # raw control bytes: at the byte without an escape before it, one past it after one
    ('"a\x1fb"', UNESCAPED_CONTROL, 2),
    ('"\x00"', UNESCAPED_CONTROL, 1),
    ('"é\x01"', UNESCAPED_CONTROL, 3),
    ('"\\n\x1f"', UNESCAPED_CONTROL, 4),
    ('["xy\\n\tz"]', UNESCAPED_CONTROL, 7),
    ('["xy\\u00e9ab\n"]', UNESCAPED_CONTROL, 13),
    # failures inside keys
    ('{"a\\x": 1}', INVALID_ESCAPE, 5),
    ('{"a":1,"\\q":2}', INVALID_ESCAPE, 10),
    ('{"a\x02":1}', UNESCAPED_CONTROL, 3),
    ('{"a', UNEXPECTED_EOF, 3),
]

# Failures that only bytes input can show (bytes that are not UTF-8).
BYTES_ERRORS = [
    (b"\xff", EXPECTED_VALUE, 0),
    (b"\xef\xbb\xbf1", EXPECTED_VALUE, 0),
    (b"[1,\x80]", EXPECTED_VALUE, 3),
    (b"1\xff", EXPECTED_EOF, 1),
    (b'["xy\\u\xff\xff\xff\xff"]', INVALID_UTF8, 6),
    (b'["xy\\u12\xff4"]', INVALID_UTF8, 6),
    (b'["xy\\u\xed\xa0\x80A"]', INVALID_UTF8, 6),
    (b'["xy\\u\xc3\xa9\xc3\xa9"]', INVALID_ESCAPE, 10),
    (b'["xy\\uD83D\\u\xe9\x80\x80\x80"]', INVALID_UTF8, 12),
    (b'["xy\\uD83D\\u\xe9\x80\x80"]', INVALID_ESCAPE, 16),
    (b'["xy\\\xff"]', INVALID_ESCAPE, 6),
]

GRAMMAR_ERRORS = STRUCTURE_ERRORS + NUMBER_ERRORS + STRING_ERRORS


def error_params(table):
    return [pytest.param(document, message, offset, id=repr(document)[:40]) for document, message, offset in table]
