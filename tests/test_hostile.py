"""Hostile input: extreme nesting, very long tokens, runs and documents. Each case either works or
fails with a clear exception; none may crash, exhaust the machine stack or hang.

The cases with documents of hundreds of megabytes (several GB of memory, tens of seconds) only
run when TARVIX_SLOW_TESTS=1 (make test-slow).
"""

import os
import sys

import pytest

import tarvix
from helpers_decode import EXPECTED_EOF, EXPECTED_VALUE, UNEXPECTED_EOF, check_decode_error, float_bits
from invariants import DIGIT_LIMIT, Failure, outcome

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

MILLION = 1_000_000
ENCODER_DEPTH_LIMIT = 1_000_000
DEPTH_EXCEEDED = "maximum nesting depth exceeded"

slow = pytest.mark.skipif(
    not os.environ.get("TARVIX_SLOW_TESTS"),
    reason="hundreds of MB and tens of seconds: set TARVIX_SLOW_TESTS=1 (make test-slow)",
)


@pytest.fixture
def no_int_digit_limit():
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    yield
    sys.set_int_max_str_digits(limit)


def depth_of(value):
    """How many lists and dicts are nested along the first item of each."""
    depth = 0
    while type(value) in (list, dict):
        depth += 1
        value = next(iter(value.values() if type(value) is dict else value), None)
    return depth


def nested_lists(depth, innermost):
    value = [innermost] if innermost is not None else []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth):
    value = {"k": 0}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def nested_arrays_text(depth):
    return b"[" * depth + b"]" * depth


def nested_objects_text(depth):
    return b'{"a":' * depth + b"1" + b"}" * depth


# --- decoding and validating deep documents ---------------------------------------------------


@pytest.mark.parametrize(
    "document",
    [
        pytest.param(nested_arrays_text(MILLION), id="arrays"),
        pytest.param(nested_objects_text(MILLION), id="objects"),
        pytest.param(b'[{"a":' * (MILLION // 2) + b"0" + b"}]" * (MILLION // 2), id="alternating"),
    ],
)
def test_million_levels_decode_and_validate(document):
    assert depth_of(loads(document)) == MILLION
    Fragment(document)


@pytest.mark.parametrize(
    "document, message, offset",
    [
        pytest.param(b"[" * MILLION, UNEXPECTED_EOF, MILLION, id="unclosed-arrays"),
        pytest.param(b'{"a":' * MILLION, UNEXPECTED_EOF, 5 * MILLION, id="unclosed-objects"),
        pytest.param(b"[" * MILLION + b"x", EXPECTED_VALUE, MILLION, id="bad-innermost"),
        pytest.param(nested_arrays_text(MILLION) + b"]", EXPECTED_EOF, 2 * MILLION, id="one-close-too-many"),
        pytest.param(b"[" * MILLION + b"]" * (MILLION - 1), UNEXPECTED_EOF, 2 * MILLION - 1, id="one-close-short"),
    ],
)
def test_million_levels_failing_at_the_bottom(document, message, offset):
    """A million open containers are all released when the decode fails."""
    for call in (loads, Fragment):
        with pytest.raises(ValueError) as info:
            call(document)
        check_decode_error(info.value, message, offset)


def test_deep_objects_through_a_hook():
    calls = []

    def hook(d):
        calls.append(1)
        return [d]

    value = loads(nested_objects_text(100_000), object_hook=hook)
    assert len(calls) == 100_000
    assert depth_of(value) == 200_000


# --- encoding deep values (cycles, endless hooks and 100000 levels with cycle checks: see
# test_dumps_robustness.py) ----------------------------------------------------------------------


def test_a_million_nested_dicts_are_allowed():
    expected = b'{"k":' * ENCODER_DEPTH_LIMIT + b"0" + b"}" * ENCODER_DEPTH_LIMIT
    assert dumps(nested_dicts(ENCODER_DEPTH_LIMIT), check_circular=False) == expected


@pytest.mark.parametrize("make_value", [
    pytest.param(lambda: nested_lists(ENCODER_DEPTH_LIMIT + 1, 1), id="lists"),
    pytest.param(lambda: nested_dicts(ENCODER_DEPTH_LIMIT + 1), id="dicts"),
])
def test_acyclic_values_past_the_depth_limit_are_refused(make_value):
    with pytest.raises(ValueError) as info:
        dumps(make_value(), check_circular=False)
    assert info.value.args == (DEPTH_EXCEEDED,)


# --- long tokens and runs -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "piece, count",
    [
        pytest.param("a", 20 * MILLION, id="plain-20MB"),
        pytest.param("\u00e9\U0001f600\n\"\\", MILLION, id="escapes-and-multibyte"),
        pytest.param("\x00", MILLION, id="controls"),
    ],
)
def test_long_strings_round_trip(piece, count):
    text = piece * count
    encoded = dumps(text)
    assert loads(encoded) == text
    assert loads(dumps({text: [text]})) == {text: [text]}
    Fragment(encoded)


def test_long_runs_of_whitespace_and_items():
    spaces = b" \t\r\n" * 2_500_000
    assert loads(spaces + b"[" + spaces + b"1" + spaces + b"]" + spaces) == [1]
    assert loads(b"[" + b"0," * MILLION + b"0]") == [0] * (MILLION + 1)
    assert loads(b"{" + b'"a":1,' * MILLION + b'"a":2}') == {"a": 2}
    keys = {f"k{i}": i for i in range(200_000)}
    assert loads(dumps(keys)) == keys


def test_integer_token_beyond_the_digit_limit():
    token = b"1" * MILLION
    assert outcome(loads, b"[" + token + b"]") == Failure(DIGIT_LIMIT, MILLION + 1)
    Fragment(b"[" + token + b"]")


def test_long_integer_without_the_digit_limit(no_int_digit_limit):
    token = "7" * 100_000
    assert loads(token) == int(token)
    assert dumps(int(token)) == token.encode()


@pytest.mark.parametrize(
    "token",
    [
        pytest.param(b"0." + b"0" * MILLION + b"1e1000001", id="long-fraction-big-exponent"),
        pytest.param(b"1" + b"0" * MILLION + b"e-1000000", id="long-integer-part-small-exponent"),
        pytest.param(b"0." + b"123456789" * 100_000, id="long-fraction"),
        pytest.param(b"1e" + b"0" * MILLION + b"5", id="long-exponent"),
        pytest.param(b"-1e-" + b"9" * MILLION, id="long-negative-exponent"),
        pytest.param(b"1e-9223372036854775809", id="exponent-below-int64"),
        pytest.param(b"0e99999999999999999999", id="zero-with-huge-exponent"),
        pytest.param(b"0." + b"0" * MILLION + b"1e" + b"0" * 30 + b"1000001", id="long-fraction-long-exponent"),
        pytest.param(b"1" + b"0" * MILLION + b"e-1" + b"0" * 17, id="long-integer-part-exponent-beyond-1e17"),
        pytest.param(b"0." + b"0" * MILLION + b"1e-" + b"9" * 30, id="long-fraction-exponent-beyond-int64"),
    ],
)
def test_long_float_tokens_read_as_the_interpreter_reads_them(token):
    value = loads(token)
    assert type(value) is float and value.hex() == float(token).hex()
    Fragment(token)


@pytest.mark.parametrize(
    "token",
    [
        pytest.param(b"1e" + b"9" * MILLION, id="long-exponent"),
        pytest.param(b"1e9223372036854775808", id="exponent-above-int64"),
        pytest.param(b"9" * 400 + b".0", id="long-integer-part"),
        pytest.param(b"0." + b"0" * MILLION + b"1e1" + b"0" * 17, id="long-fraction-exponent-beyond-1e17"),
        pytest.param(b"0." + b"0" * MILLION + b"1e" + b"9" * 30, id="long-fraction-exponent-beyond-int64"),
        pytest.param(b"9" * MILLION + b".5e1" + b"0" * 17, id="long-integer-part-exponent-beyond-1e17"),
    ],
)
def test_long_float_tokens_beyond_the_float_range(token):
    for call in (loads, Fragment):
        assert outcome(call, token) == Failure("invalid number", len(token))


# --- opt-in: documents of hundreds of megabytes -------------------------------------------------


@slow
def test_large_document_of_small_objects():
    record = b'{"id":123456789,"name":"caf\\u00e9 \xf0\x9f\x98\x80","tags":["a","b"],"score":-1.5e-7,"ok":true}'
    count = 300 * MILLION // len(record)
    document = b"[" + (record + b",") * count + b"null]"
    value = loads(document)
    assert len(value) == count + 1 and value[0] == value[-2] == loads(record)
    assert dumps(value) == b"[" + (dumps(value[0]) + b",") * count + b"null]"
    Fragment(document)


@slow
def test_huge_string():
    size = 512 * MILLION
    document = b'"' + b"x" * (size - 1) + b'\\n"'
    text = loads(document)
    assert len(text) == size
    assert dumps(text).endswith(b'x\\u000a"')
    Fragment(document)


@slow
def test_ten_million_levels():
    depth = 10 * MILLION
    document = nested_arrays_text(depth)
    assert depth_of(loads(document)) == depth
    Fragment(b"[" * (10 * depth) + b"]" * (10 * depth))


@slow
def test_deep_encoding_with_cycle_checks():
    """The ancestor scan costs time in proportion to the depth at every level."""
    depth = 300_000
    assert dumps(nested_lists(depth, None)) == nested_arrays_text(depth)


@slow
def test_huge_integer_token_through_fragment_and_loads(no_int_digit_limit):
    token = b"9" * (10 * MILLION)
    Fragment(token)
    assert loads(token[:MILLION]) == int(token[:MILLION])


BILLION = 1000 * MILLION


@slow
@pytest.mark.parametrize(
    "shape, expected",
    [
        # 10**8999999999: a billion fraction digits against an exponent of eleven digits.
        pytest.param((b"0.", b"0", BILLION - 1, b"1e10000000000"), None, id="fraction-against-exponent"),
        pytest.param((b"0.", b"1", BILLION + 1, b""), float("0." + "1" * 1000), id="billion-fraction-digits"),
        pytest.param((b"-", b"3", BILLION + 1, b"e-1000000000"), -float("3." + "3" * 1000), id="billion-integer-digits"),
    ],
)
def test_floats_of_a_billion_digits(shape, expected):
    """A prefix, a digit repeated, a suffix: each token needs 1 GB, and 2 GB while it is made."""
    prefix, digit, count, suffix = shape
    token = b"".join([prefix, digit * count, suffix])
    if expected is None:
        for call in (loads, Fragment):
            assert outcome(call, token) == Failure("invalid number", len(token))
    else:
        assert float_bits(loads(token)) == float_bits(expected)
        Fragment(token)


@slow
def test_location_offsets_past_four_gigabytes():
    """Offsets beyond 32 bits are reported exactly."""
    size = 4 * 1024**3 + 10
    document = b" " * size
    for call in (loads, Fragment):
        with pytest.raises(ValueError) as info:
            call(document)
        check_decode_error(info.value, UNEXPECTED_EOF, size)
