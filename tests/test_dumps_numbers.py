"""dumps: integers and floats."""

import math
import random
import struct
import sys

import pytest

from tarvix import dumps, loads

# ---------------------------------------------------------------- integers


def integer_boundaries():
    values = {0}
    for bits in range(131):
        for near in (2**bits - 1, 2**bits, 2**bits + 1):
            values.update((near, -near))
    for digits in range(40):
        values.update((10**digits - 1, 10**digits, -(10**digits)))
    return sorted(values)


def test_integers_at_every_boundary():
    values = integer_boundaries()
    assert dumps(values) == ("[" + ",".join(map(str, values)) + "]").encode()
    for value in (0, -1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1):
        assert dumps(value) == str(value).encode()
        assert dumps({value: value}) == f'{{"{value}":{value}}}'.encode()


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0, b"0"),
        (-1, b"-1"),
        (2**63 - 1, b"9223372036854775807"),
        (2**63, b"9223372036854775808"),
        (2**64 - 1, b"18446744073709551615"),
        (2**64, b"18446744073709551616"),
        (-(2**63), b"-9223372036854775808"),
        (-(2**63) - 1, b"-9223372036854775809"),
        (-(2**64), b"-18446744073709551616"),
    ],
)
def test_integer_examples(value, text):
    assert dumps(value) == text


class Custom(int):
    def __str__(self):
        return "x"

    __repr__ = __str__


class Injecting(int):
    """Text that would break out of a JSON number or a key's quotes."""

    def __str__(self):
        return 'oops"}'

    __repr__ = __str__


class Exponent(int):
    """Valid JSON, but another value."""

    def __str__(self):
        return "1e5"

    __repr__ = __str__


IN_RANGE = [0, 1, -1, 2**63 - 1, 2**64 - 1, -(2**63)]
OUT_OF_RANGE = [2**64, -(2**63) - 1, 2**200, -(2**200)]


def digits(values):
    return ("[" + ",".join(map(str, values)) + "]").encode()


@pytest.mark.parametrize("subclass", [Custom, Injecting, Exponent])
def test_int_subclass_text_never_replaces_the_digits(subclass):
    for values in (IN_RANGE, OUT_OF_RANGE):
        assert dumps([subclass(v) for v in values]) == digits(values)
        assert loads(dumps([subclass(v) for v in values])) == values
        keys = {subclass(v): 0 for v in values}
        assert dumps(keys) == ("{" + ",".join(f'"{v}":0' for v in values) + "}").encode()


def test_int_subclass_methods_are_not_called():
    class Raising(int):
        def __str__(self):
            raise AssertionError("__str__ called")

        __repr__ = __format__ = __index__ = __int__ = __str__

    assert dumps([Raising(5), Raising(2**64), Raising(-(2**200))]) == digits([5, 2**64, -(2**200)])
    assert dumps({Raising(2**70): Raising(-(2**70))}) == f'{{"{2**70}":{-(2**70)}}}'.encode()


def test_wide_integers_of_every_length():
    # Below 2**1800 the digits are made by the encoder itself, nine at a time; from there on by the
    # interpreter. Every length of both, with the limbs' edges (powers of 10**9) and either sign.
    rng = random.Random(3)
    values = []
    for bits in range(64, 1900, 7):
        values += [rng.getrandbits(bits) | (1 << (bits - 1)) for _ in range(3)]
    for exponent in range(19, 600, 9):
        values += [10**exponent - 1, 10**exponent, 10**exponent + 1]
    values += [2**1800 - 1, 2**1800, 2**1800 + 1]
    values += [-value for value in values]
    assert dumps(values) == digits(values)
    for value in values[::37]:
        assert dumps(value) == str(value).encode()
        assert dumps({value: value}) == f'{{"{value}":{value}}}'.encode()
        assert dumps(Custom(value)) == str(value).encode()


def test_integer_digit_limit():
    limit = sys.get_int_max_str_digits()
    assert limit > 0
    huge = 10 ** (limit + 1)
    with pytest.raises(ValueError) as expected:
        str(huge)
    for value in (huge, -huge, [1, huge], {"k": huge}, {huge: 1}, Custom(huge), {Custom(-huge): 1}):
        with pytest.raises(ValueError) as info:
            dumps(value)
        assert type(info.value) is ValueError
        assert info.value.args == expected.value.args
    largest = 10**limit - 1
    assert dumps(largest) == str(largest).encode()


def test_integer_digit_limit_follows_the_interpreter_setting():
    huge = 10**5000
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert dumps(huge) == b"1" + b"0" * 5000
    finally:
        sys.set_int_max_str_digits(previous)


def test_range_probing_leaves_no_pending_exception():
    # The 64-bit attempts fail for these; each failure must be cleared before the next value.
    value = [2**64, -(2**64), 2**64, 1.5, "s", -(2**63) - 1, None]
    for _ in range(3):
        assert dumps(value) == b"[18446744073709551616,-18446744073709551616,18446744073709551616,1.5," \
            b'"s",-9223372036854775809,null]'
    assert loads("[1]") == [1]


# ---------------------------------------------------------------- float layout


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (1.0, "1.0"),
        (100.0, "100.0"),
        (0.1, "0.1"),
        (0.1 + 0.2, "0.30000000000000004"),
        (123.456, "123.456"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (1e15, "1000000000000000.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e+16"),
        (1.2345678901234567e19, "1.2345678901234567e+19"),
        (1e100, "1e+100"),
        (-1.5e300, "-1.5e+300"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (1e-5, "0.00001"),
        (2.5e-5, "0.000025"),
        (9.999999999999999e-6, "9.999999999999999e-6"),
        (1e-6, "1e-6"),
        (1.5e-6, "1.5e-6"),
        (1e-7, "1e-7"),
        (2.2250738585072014e-308, "2.2250738585072014e-308"),
        (5e-324, "5e-324"),
        (2.0**49 + 0.25, "562949953421312.2"),
        (2.0**49 + 0.75, "562949953421312.8"),
        (0.001, "0.001"),
        (1.5, "1.5"),
        (12345678901234567.0, "1.2345678901234568e+16"),
        (123456789012345.6, "123456789012345.6"),
        (0.000123, "0.000123"),
        (1e22, "1e+22"),
        (1e23, "1e+23"),
        (2.0**63, "9.223372036854776e+18"),
    ],
    ids=repr,
)
def test_float_layout(value, text):
    assert dumps(value) == text.encode()
    if not text.startswith("-"):
        assert dumps(-value) == b"-" + text.encode()


def decimal_parts(text):
    """(negative, significant digits, decimal exponent of the first digit) of a decimal text."""
    negative = text.startswith("-")
    mantissa, _, exponent = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    significant = digits.lstrip("0")
    return negative, significant.rstrip("0"), len(whole) - (len(digits) - len(significant)) - 1 + int(exponent or 0)


def layout(value):
    """The expected JSON text of a finite float: the digits of repr, laid out as dumps lays them."""
    negative, digits, exponent = decimal_parts(repr(value))
    sign = "-" if negative else ""
    if not digits:
        return sign + "0.0"
    count = len(digits)
    if exponent < -5 or exponent > 15:
        head = digits[0] + ("." + digits[1:] if count > 1 else "")
        return f"{sign}{head}e{'+' if exponent >= 0 else '-'}{abs(exponent)}"
    if exponent >= count - 1:
        return sign + digits + "0" * (exponent - count + 1) + ".0"
    if exponent >= 0:
        return sign + digits[: exponent + 1] + "." + digits[exponent + 1 :]
    return sign + "0." + "0" * (-exponent - 1) + digits


def test_layout_reference_matches_the_examples():
    assert layout(1e15) == "1000000000000000.0"
    assert layout(-2.5e-5) == "-0.000025"
    assert layout(1.2345678901234567e19) == "1.2345678901234567e+19"
    assert layout(-0.0) == "-0.0"


# ---------------------------------------------------------------- float property


def random_bit_patterns(rng, count):
    values = struct.unpack(f"<{count}d", rng.randbytes(8 * count))
    return [v for v in values if math.isfinite(v)]


def random_subnormals(rng, count):
    # Multiples of the smallest subnormal below 2**52 of them are exact.
    return [rng.choice((1.0, -1.0)) * rng.getrandbits(rng.randint(1, 52)) * 5e-324 for _ in range(count)]


def random_short_decimals(rng, count):
    values = []
    for _ in range(count):
        digits = str(rng.getrandbits(60))[: rng.randint(1, 17)]
        values.append(float(f"{rng.choice('-+')}{digits}e{rng.randint(-330, 310)}"))
    return [v for v in values if math.isfinite(v)]


def boundary_floats():
    anchors = [2.0**e for e in range(-1074, 1024)]
    anchors += [float(f"1e{e}") for e in range(-323, 309)]
    anchors += [float(f"{m}e{e}") for m in (9.999999999999999, 5, 2.5) for e in (-7, -6, -5, -4, 14, 15, 16, 17)]
    anchors += [2.0**53 + k for k in range(-4, 5)] + [sys.float_info.max, sys.float_info.min]
    values = []
    for anchor in anchors:
        values += [anchor, math.nextafter(anchor, 0.0), math.nextafter(anchor, math.inf)]
    values += [-v for v in values]
    return [v for v in values if math.isfinite(v)]


def assert_floats(values):
    output = dumps(values)
    expected = "[" + ",".join(map(layout, values)) + "]"
    if output != expected.encode():
        for value, text in zip(values, output[1:-1].split(b",")):
            assert text.decode() == layout(value), (value, value.hex())
    decoded = loads(output)
    # Bit-for-bit equality: the sign of zero counts.
    assert struct.pack(f"<{len(values)}d", *decoded) == struct.pack(f"<{len(values)}d", *values)


def test_boundary_floats():
    assert_floats(boundary_floats())


@pytest.mark.parametrize(
    ("source", "count"),
    [(random_bit_patterns, 200_000), (random_subnormals, 50_000), (random_short_decimals, 100_000)],
    ids=["bit-patterns", "subnormals", "short-decimals"],
)
def test_random_floats_match_repr_digits_and_round_trip(source, count):
    rng = random.Random(f"{source.__name__}-{count}")
    values = source(rng, count)
    for start in range(0, len(values), 10_000):
        assert_floats(values[start : start + 10_000])


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), -float("nan")], ids=repr)
@pytest.mark.parametrize("wrap", [lambda v: v, lambda v: [1.5, v], lambda v: {"a": (v,)}], ids=["top", "list", "dict"])
def test_non_finite_floats(value, wrap):
    with pytest.raises(ValueError) as info:
        dumps(wrap(value))
    assert type(info.value) is ValueError
    assert info.value.args == ("non-finite floating point number",)


def test_non_finite_bit_patterns():
    for bits in (0x7FF0000000000001, 0x7FF8000000000000, 0xFFFFFFFFFFFFFFFF, 0x7FF0000000000000):
        (value,) = struct.unpack("<d", struct.pack("<Q", bits))
        with pytest.raises(ValueError, match="^non-finite floating point number$"):
            dumps(value)
