"""Property tests: random values round-trip through dumps and loads, and random documents (bytes,
str, near-JSON text) are accepted by loads exactly when the standard json module accepts them,
with identical values (types, key order, float bits), and exactly when Fragment accepts them.

Known, intended differences from json.loads (checked one by one in test_known_difference_from_json;
the comparison in invariants.check_json_agreement allows exactly these):

1. NaN, Infinity and -Infinity: json accepts the three literals as an extension of JSON; tarvix
   follows the JSON grammar and refuses them ("expected a JSON value", or "expected a decimal
   digit" after a minus sign).
2. Numbers beyond the float range (1e400): json turns them into inf, which no JSON text can
   denote; tarvix refuses them ("invalid number") so that every value it returns encodes again.
3. Lone surrogate escapes ("\\ud800", "\\udc00", a high surrogate escape not followed by a low
   one): json makes a str holding a lone surrogate, which has no UTF-8 form; tarvix refuses the
   escape ("invalid string escape sequence").
4. UTF-8-encoded surrogates in bytes input (ED A0 80): json decodes bytes with 'surrogatepass' and
   returns lone surrogates; tarvix requires well-formed UTF-8 (UnicodeDecodeError).
5. Encodings other than UTF-8 in bytes input: json.loads detects UTF-16 and UTF-32 (from a byte
   order mark or from the pattern of zero bytes in the first four bytes) and skips a UTF-8 byte
   order mark; tarvix reads UTF-8 only and refuses all of these.
6. A str input holding a lone surrogate: json reads it; tarvix needs the str's UTF-8 form and
   raises the interpreter's UnicodeEncodeError, without a note.
7. Nesting depth: json recurses and refuses deep documents with RecursionError ("Stack overflow");
   tarvix keeps its own stack and accepts any depth that memory allows.

Both sides refuse integers longer than the interpreter's digit limit, and both skip exactly the
four JSON whitespace characters (json's decoder skips [ \\t\\n\\r], form feed, vertical tab and
non-ASCII spaces included neither), so neither is a difference.

Example counts come from a hypothesis profile chosen by TARVIX_HYPOTHESIS_PROFILE: "ci" (the
default, a few seconds in all) or "long" (make test-property-long).
"""

import collections
import enum
import json
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarvix
from helpers_decode import assert_same_value
from invariants import (
    Failure,
    Opaque,
    check_differential,
    check_dumps,
    check_json_agreement,
    check_loads,
    check_roundtrip,
    outcome,
)

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

settings.register_profile("ci", max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("long", max_examples=5000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("TARVIX_HYPOTHESIS_PROFILE", "ci"))

# Floats of every kind hypothesis finds interesting: -0.0, subnormals, the extremes, integral ones.
finite_floats = st.floats(allow_nan=False, allow_infinity=False)
scalars = (
    st.none() | st.booleans() | st.integers() | st.integers(min_value=-(2**70), max_value=2**70)
    | finite_floats | st.text()
)
json_values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=8), children, max_size=6),
    max_leaves=40,
)


@given(json_values)
def test_values_round_trip(value):
    encoded = dumps(value)
    assert_same_value(loads(encoded), value)
    assert_same_value(json.loads(encoded), value)
    check_roundtrip(encoded)


class Text(str):
    pass


class Number(float):
    pass


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2**40


Pair = collections.namedtuple("Pair", "first second")


# The bytes of each fragment that values_for_dumps made, by id (Python cannot read them back from
# a fragment). It keeps the fragments alive so that ids stay unique; each example empties it.
fragment_bytes = {}


def unchecked_fragment(data):
    made = Fragment(data, validate=False)
    fragment_bytes[id(made)] = (data, made)
    return made


dumps_texts = st.text(max_size=6) | st.sampled_from(["\ud800", "a\udfff", "\x00\"\\/\x7f"])
dumps_keys = (
    dumps_texts | st.integers() | st.booleans() | st.none() | dumps_texts.map(Text) | st.sampled_from(Level)
    | st.floats() | st.tuples()
)
# Any value that dumps may meet: subclasses, fragments, values for the hook (Opaque) and values
# that no hook makes encodable (object()), NaN, lone surrogates, keys of every type.
values_for_dumps = st.recursive(
    scalars | dumps_texts | st.floats() | dumps_texts.map(Text) | st.floats().map(Number)
    | st.sampled_from(Level) | st.binary(max_size=8).map(unchecked_fragment) | st.builds(object),
    lambda children: (
        st.lists(children, max_size=4) | st.lists(children, max_size=4).map(tuple)
        | st.builds(Pair, children, children) | st.dictionaries(dumps_keys, children, max_size=4)
        | st.dictionaries(st.text(max_size=3), children, max_size=3).map(collections.OrderedDict)
        | children.map(Opaque)
    ),
    max_leaves=25,
)


@given(values_for_dumps)
def test_dumps_matches_the_model(value):
    try:
        check_dumps(value, {key: data for key, (data, _) in fragment_bytes.items()})
    finally:
        fragment_bytes.clear()


# Pieces of JSON and of what is close to it, for documents that are mostly almost valid.
NEAR_JSON_PIECES = [
    "{", "}", "[", "]", ",", ":", '"', '"a"', '"\\u00e9"', "\\", "\\u", "\\n", "\\x", "d800", "DC00",
    "\\ud800", "\\udc00", "\\ud83d\\ude00", "0", "1", "7", "-", "+", ".", "e", "E", "e+", "00", "1e400",
    "-0.0", "5e-324", "123456789012345678901234567890", "true", "false", "null", "nul", "NaN",
    "Infinity", " ", "\t", "\n", "\r", "\x0c", "\x0b", "\x00", "\x1f", "\x7f", "é", "😀", "\u2028",
    "\ufeff", "\ud800",
]
near_json_pieces = st.sampled_from(NEAR_JSON_PIECES)


@st.composite
def near_json_texts(draw):
    """A json.dumps text in some layout, then a few random edits with pieces of near-JSON."""
    text = json.dumps(
        draw(json_values),
        ensure_ascii=draw(st.booleans()),
        indent=draw(st.none() | st.integers(0, 2)),
    )
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(0, len(text)))
        edit = draw(st.sampled_from(["insert", "delete", "replace", "truncate"]))
        if edit == "truncate":
            text = text[:at]
        elif edit == "delete":
            text = text[:at] + text[at + 1 :]
        else:
            piece = draw(near_json_pieces)
            text = text[:at] + piece + text[at + (edit == "replace") :]
    return text


token_soups = st.lists(near_json_pieces, max_size=16).map("".join)
documents = near_json_texts() | token_soups | st.text(max_size=24)


def as_bytes(text):
    """UTF-8, with lone surrogates written as their three-byte forms (which is not UTF-8)."""
    return text.encode("utf-8", "surrogatepass")


@given(documents)
def test_str_documents_agree_with_json(text):
    check_json_agreement(text)


@given(documents.map(as_bytes) | st.binary(max_size=24))
def test_bytes_documents_agree_with_json_and_fragment(data):
    check_json_agreement(data)
    check_differential(data)
    check_loads(data)
    check_roundtrip(data)


DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize(
    "document, from_json",
    [
        pytest.param("NaN", math.nan, id="NaN"),
        pytest.param("[Infinity]", [math.inf], id="Infinity"),
        pytest.param("-Infinity", -math.inf, id="-Infinity"),
        pytest.param("1e400", math.inf, id="number-beyond-float"),
        pytest.param('"\\ud800"', "\ud800", id="lone-high-surrogate-escape"),
        pytest.param('"\\udc00x"', "\udc00x", id="lone-low-surrogate-escape"),
        pytest.param('"\\ud83d\\u0041"', "\ud83dA", id="unpaired-high-surrogate-escape"),
        pytest.param(b'"\xed\xa0\x80"', "\ud800", id="utf8-encoded-surrogate"),
        pytest.param(b"\xef\xbb\xbf[1]", [1], id="utf8-byte-order-mark"),
        pytest.param("[1]".encode("utf-16"), [1], id="utf16-with-byte-order-mark"),
        pytest.param("[1]".encode("utf-16-le"), [1], id="utf16-le"),
        pytest.param("[1]".encode("utf-32-be"), [1], id="utf32-be"),
        pytest.param('"\ud800"', "\ud800", id="str-with-lone-surrogate"),
    ],
)
def test_known_difference_from_json(document, from_json):
    """json accepts these; tarvix refuses them with a ValueError of its own kind."""
    if isinstance(from_json, float) and math.isnan(from_json):
        assert math.isnan(json.loads(document))
    else:
        assert json.loads(document) == from_json
    with pytest.raises(ValueError):
        loads(document)
    check_json_agreement(document)


def test_known_difference_from_json_nesting_depth():
    with pytest.raises(RecursionError):
        json.loads(DEEP)
    assert not isinstance(outcome(loads, DEEP), Failure)
    check_json_agreement(DEEP)


@given(json_values, json_values)
def test_second_document_is_refused_where_it_starts(first, second):
    """Two complete documents side by side are refused at the first byte of the second."""
    joined = dumps(first) + b"\n" + dumps(second)
    failure = outcome(loads, joined)
    assert failure == Failure("expected EOF", len(dumps(first)) + 1)
    assert outcome(Fragment, joined) == failure
