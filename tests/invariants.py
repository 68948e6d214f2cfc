"""Properties that hold for every input document, shared by the property tests, the regression
tests and the fuzzer (fuzz/fuzz_tarvix.py).

Each `check_*` function takes one document (bytes, or str where stated), runs the module on it and
raises AssertionError when a property is broken. Any exception other than the decode errors that
a property allows propagates, so an unexpected exception class is a failure too.
"""

import dataclasses
import decimal
import json
import math
import re

import tarvix
from helpers_decode import (
    EXPECTED_DIGIT,
    EXPECTED_EOF,
    EXPECTED_FALSE,
    EXPECTED_LIST_ITEM,
    EXPECTED_MAP_ITEM,
    EXPECTED_NULL,
    EXPECTED_TRUE,
    EXPECTED_VALUE,
    INVALID_ESCAPE,
    INVALID_NUMBER,
    INVALID_UTF8,
    UNESCAPED_CONTROL,
    UNEXPECTED_EOF,
    assert_same_value,
)

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

GRAMMAR_MESSAGES = frozenset({
    UNEXPECTED_EOF, EXPECTED_EOF, EXPECTED_NULL, EXPECTED_TRUE, EXPECTED_FALSE, EXPECTED_LIST_ITEM,
    EXPECTED_MAP_ITEM, EXPECTED_DIGIT, EXPECTED_VALUE, INVALID_UTF8, INVALID_ESCAPE, INVALID_NUMBER,
    UNESCAPED_CONTROL,
})

# Failure kinds that are not one of the grammar messages above.
UTF8_FAILURE = "UnicodeDecodeError"
DIGIT_LIMIT = "integer digit limit"
NOTE = re.compile(r"at input location (0|[1-9][0-9]*)")


@dataclasses.dataclass(frozen=True)
class Failure:
    """A decode error reduced to what the decoder and the validator must agree on."""

    kind: str
    offset: int


def offset_of(exception, length):
    """The offset in the exception's one note, checked to lie inside the document."""
    notes = getattr(exception, "__notes__", [])
    assert len(notes) == 1, f"{exception!r} carries notes {notes}"
    match = NOTE.fullmatch(notes[0])
    assert match, f"{exception!r} carries the note {notes[0]!r}"
    offset = int(match[1])
    assert 0 <= offset <= length, f"{exception!r}: offset {offset} outside a document of {length} bytes"
    return offset


def failure_of(exception, length):
    """The Failure that a decode error stands for; an error that no decode may raise is re-raised."""
    if isinstance(exception, UnicodeDecodeError):
        return Failure(UTF8_FAILURE, offset_of(exception, length))
    if type(exception) is ValueError and exception.args and str(exception).startswith("Exceeds the limit"):
        return Failure(DIGIT_LIMIT, offset_of(exception, length))
    if type(exception) is ValueError and exception.args in {(message,) for message in GRAMMAR_MESSAGES}:
        return Failure(exception.args[0], offset_of(exception, length))
    raise exception


def outcome(call, document, **kwargs):
    """What `call(document)` gives: its result, or the Failure of the decode error it raises."""
    length = len(document.encode("utf-8") if isinstance(document, str) else document)
    try:
        return call(document, **kwargs)
    except ValueError as error:
        return failure_of(error, length)


def utf8_text(data):
    """The document as str when it is well-formed UTF-8, else None."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def containers_in_preorder(value):
    order, pending = [], [value]
    while pending:
        item = pending.pop()
        if type(item) is list:
            order.append(item)
            pending.extend(item)
        elif type(item) is dict:
            order.append(item)
            pending.extend(item.values())
    return order


def with_hook_applied(value, hook):
    """A copy of a decoded value in which every dict is replaced by `hook` of it, innermost first:
    what loads builds when given that (pure) object_hook."""
    done = {}

    def result(item):
        return done[id(item)] if type(item) in (list, dict) else item

    # Children come after their parent in preorder, so the reversed order finishes them first.
    for container in reversed(containers_in_preorder(value)):
        if type(container) is list:
            done[id(container)] = [result(item) for item in container]
        else:
            done[id(container)] = hook({key: result(item) for key, item in container.items()})
    return result(value)


def tagging_hook(d):
    return ("object", tuple(d.items()))


class HookRefusal(Exception):
    pass


def refusing_hook(d):
    """Refuses every object with exactly two members."""
    if len(d) == 2:
        raise HookRefusal
    return d


def check_loads(data):
    """loads of bytes gives a value or a decode error with a valid note; the same document as str
    gives the same outcome; an object_hook sees every object (those that a repeated key later
    drops included) and its results take their places; a hook that raises stops the decode with
    its own exception, noted just past the closing brace of the object it refused."""
    plain = outcome(loads, data)
    text = utf8_text(data)
    if text is not None:
        same_outcome(outcome(loads, text), plain)

    sizes = []

    def recording_hook(d):
        sizes.append(len(d))
        return d

    same_outcome(outcome(loads, data, object_hook=recording_hook), plain)
    hooked = outcome(loads, data, object_hook=tagging_hook)
    same_outcome(hooked, plain if isinstance(plain, Failure) else with_hook_applied(plain, tagging_hook))

    try:
        refused = outcome(loads, data, object_hook=refusing_hook)
    except HookRefusal as error:
        assert 2 in sizes, (data, sizes)
        offset = offset_of(error, len(data))
        assert data[offset - 1 : offset] == b"}", (data, offset)
        assert not isinstance(plain, Failure) or offset <= plain.offset, (offset, plain)
    else:
        assert 2 not in sizes, (data, sizes)
        same_outcome(refused, plain)


def same_outcome(actual, expected):
    if isinstance(expected, Failure):
        assert actual == expected, (actual, expected)
    else:
        assert_same_value(actual, expected)


def check_fragment(data):
    """A fragment, validated or not, is written by dumps exactly as given; a refused one fails
    with a decode error carrying a valid note."""
    validated = outcome(Fragment, data)
    if not isinstance(validated, Failure):
        assert dumps(validated) == data
        assert dumps([validated, {"k": validated}]) == b'[' + data + b',{"k":' + data + b"}]"
    unchecked = Fragment(data, validate=False)
    assert dumps((unchecked,)) == b"[" + data + b"]"


def check_differential(data):
    """Fragment accepts a document exactly when loads does, and both report the same failure kind
    at the same offset. The one exception is an integer token longer than the interpreter's digit
    limit, which only loads converts: the validator accepts it and goes on."""
    decoded = outcome(loads, data)
    validated = outcome(Fragment, data)
    if isinstance(decoded, Failure) and decoded.kind == DIGIT_LIMIT:
        assert not isinstance(validated, Failure) or validated.offset >= decoded.offset, (validated, decoded)
    elif isinstance(decoded, Failure):
        assert validated == decoded, (validated, decoded)
    else:
        assert not isinstance(validated, Failure), (validated, data)


def check_roundtrip(data):
    """Whatever loads returns, dumps encodes, and the encoding decodes to an identical value
    (types, key order and float bits), encodes to the same bytes again, is a valid fragment and is
    read back identically by the standard json module."""
    value = outcome(loads, data)
    if isinstance(value, Failure):
        return
    encoded = dumps(value)
    assert dumps(value, check_circular=False) == encoded
    again = loads(encoded)
    assert_same_value(again, value)
    assert dumps(again) == encoded
    assert dumps(Fragment(encoded)) == encoded
    try:
        from_json = json.loads(encoded)
    except RecursionError:
        return
    assert_same_value(from_json, value)


# What the standard json module does differently, by design on one side or the other. The test
# module test_property.py states each difference and why it is intended.
JSON_REFUSED = "json refuses the document"
JSON_REFUSED_NESTING = "json refuses the nesting depth"


def json_outcome(document):
    try:
        return json.loads(document)
    except RecursionError:
        return JSON_REFUSED_NESTING
    except ValueError:
        return JSON_REFUSED


def has_utf8_form(text):
    """False for a str holding a lone surrogate."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def json_meets_an_extension(document):
    """Whether json.loads, reading a document it accepts, meets NaN or an infinity (from the NaN
    and Infinity literals or from a number too large for a float) or a str with a lone surrogate
    (from a \\ud800 escape or, in bytes, from UTF-8-encoded surrogates, which json decodes with
    'surrogatepass'), anywhere: in members that a repeated key drops from the result too."""
    pending = [json.loads(document, object_pairs_hook=list)]  # every member, as a (key, value) pair
    while pending:
        item = pending.pop()
        if type(item) is float and not math.isfinite(item):
            return True
        if type(item) is str and not has_utf8_form(item):
            return True
        if type(item) in (list, tuple):
            pending.extend(item)
    return False


def check_json_agreement(document):
    """loads accepts a document (str or bytes) exactly when json.loads does, with an identical value,
    apart from the known differences listed in test_property.py."""
    if isinstance(document, str) and not has_utf8_form(document):
        # loads refuses it before decoding, with the interpreter's error and no note
        try:
            loads(document)
        except UnicodeEncodeError as error:
            assert not getattr(error, "__notes__", None)
            return
        raise AssertionError(f"loads accepted a str with a lone surrogate: {document!r}")
    if isinstance(document, bytes) and json.detect_encoding(document) != "utf-8":
        return  # json reads a BOM or UTF-16/UTF-32; tarvix reads UTF-8 only
    ours = outcome(loads, document)
    theirs = json_outcome(document)
    if theirs is JSON_REFUSED_NESTING:
        return
    if isinstance(ours, Failure):
        assert theirs is JSON_REFUSED or json_meets_an_extension(document), (document, ours, theirs)
    else:
        assert theirs is not JSON_REFUSED, (document, ours)
        assert_same_value(ours, theirs)


def check_all(data):
    """Every bytes property at once (for regression inputs)."""
    for check in (check_loads, check_fragment, check_differential, check_roundtrip, check_json_agreement):
        check(data)
    text = utf8_text(data)
    if text is not None:
        check_json_agreement(text)


# --- dumps against a plain-Python model of the encoder ------------------------------------------


class Opaque:
    """A value without a JSON form; the hook of check_dumps replaces it by `replacement`."""

    __slots__ = ("replacement",)

    def __init__(self, replacement):
        self.replacement = replacement

    def __repr__(self):
        return f"Opaque({self.replacement!r})"


def replacing_hook(value):
    if isinstance(value, Opaque):
        return value.replacement
    raise HookRefusal(type(value).__name__)


def model_float(number):
    """The text dumps writes for a finite float: the shortest round-trip digits of repr, laid out
    in fixed notation for decimal exponents -5 to 15 and in scientific notation otherwise."""
    if not math.isfinite(number):
        raise ValueError("non-finite floating point number")
    sign = "-" if math.copysign(1.0, number) < 0 else ""
    if number == 0:
        return sign + "0.0"
    shortest = decimal.Decimal(repr(abs(number))).normalize()
    digits = "".join(map(str, shortest.as_tuple().digits))
    exponent = shortest.as_tuple().exponent + len(digits) - 1
    if exponent > 15 or exponent < -5:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{mantissa}e{'+' if exponent >= 0 else '-'}{abs(exponent)}"
    if exponent >= len(digits) - 1:
        return sign + digits + "0" * (exponent - len(digits) + 1) + ".0"
    if exponent >= 0:
        return sign + digits[: exponent + 1] + "." + digits[exponent + 1 :]
    return sign + "0." + "0" * (-exponent - 1) + digits


SPECIAL_BYTES = re.compile(rb'["\\\x00-\x1f]')


def model_string(text):
    """A quote, the UTF-8 bytes with quote and backslash escaped and control bytes written as \\u00xx
    (lower-case hex), a quote. A str without a UTF-8 form raises the interpreter's error."""
    data = str.encode(text, "utf-8")
    escaped = SPECIAL_BYTES.sub(lambda m: b"\\" + m[0] if m[0] in b'"\\' else b"\\u%04x" % m[0][0], data)
    return b'"' + escaped + b'"'


def model_key(key):
    if isinstance(key, str):
        return model_string(key)
    if key is True or key is False or key is None:
        return b'"' + json.dumps(key).encode() + b'"'
    if isinstance(key, int):
        return b'"' + int.__repr__(key).encode() + b'"'
    raise ValueError(f"cannot serialize key type: {type(key)}")


def encode_model(value, hook=None, fragments=None):
    """What dumps writes for a value without cycles, or the exception it raises, from a plain
    recursive encoder. `fragments` maps the id of each Fragment in the value to its bytes (which
    Python cannot read from a fragment). An int subclass must not have a str of its own."""

    def encode(item, from_hook=False):
        if item is None or item is True or item is False:
            return json.dumps(item).encode()
        if isinstance(item, str):
            return model_string(item)
        if isinstance(item, int):
            return int.__repr__(item).encode()
        if isinstance(item, float):
            return model_float(item).encode()
        if isinstance(item, dict):
            return b"{" + b",".join(model_key(key) + b":" + encode(member) for key, member in dict.items(item)) + b"}"
        if isinstance(item, (list, tuple)):
            return b"[" + b",".join(encode(member) for member in item) + b"]"
        if isinstance(item, Fragment):
            return fragments[id(item)]
        if hook is None or from_hook:
            # the hook's result is not handed to the hook again
            raise ValueError(f"cannot serialize type as JSON: {type(item)}")
        return encode(hook(item), from_hook=True)

    return encode(value)


def check_dumps(value, fragments):
    """dumps writes what the model writes, or raises the same exception (class and arguments), with
    the replacing hook and without a hook, with and without cycle checks (the value has no cycle)."""
    for hook in (replacing_hook, None):
        try:
            expected = encode_model(value, hook, fragments)
        except (ValueError, HookRefusal) as error:
            expected = error
        for check_circular in (True, False):
            try:
                actual = dumps(value, object_hook=hook, check_circular=check_circular)
            except (ValueError, HookRefusal) as error:
                assert isinstance(expected, BaseException), (value, error, expected)
                assert (type(error), error.args) == (type(expected), expected.args), (value, error, expected)
                assert not getattr(error, "__notes__", None)
            else:
                assert actual == expected, (value, actual, expected)
