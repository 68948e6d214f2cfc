import gc
import re
import subprocess
import sys
import weakref

import pytest

import tarvix
from conftest import note_of
from helpers_decode import (
    BYTES_ERRORS,
    EXPECTED_EOF,
    GRAMMAR_ERRORS,
    INVALID_NUMBER,
    UNEXPECTED_EOF,
    error_params,
    expect_decode_error,
    location,
    raised_by,
)

Fragment, dumps, loads = tarvix.Fragment, tarvix.dumps, tarvix.loads

DOCSTRING = """\
Create a JSON fragment from a bytes value, which must contain an
already-encoded JSON value.

If a fragment is encountered during serialization, the fragment contents are
emitted directly.  This can be used when one JSON-encoded value needs to be
placed inside of a structure that will be serialized to JSON, without the
overhead of deserializing it and re-serializing it.

By default, the provided bytes value is validated and an error thrown if it
does not contain valid JSON.  Specify `validate=False` to skip validation."""

HEAP_TYPE = 1 << 9
IMMUTABLE_TYPE = 1 << 8
BASE_TYPE = 1 << 10
HAVE_GC = 1 << 14


# ---------------------------------------------------------------------------- the type


def test_type_identity():
    assert Fragment.__name__ == "Fragment"
    assert Fragment.__qualname__ == "Fragment"
    assert Fragment.__module__ == "builtins"
    assert repr(Fragment) == "<class 'builtins.Fragment'>"
    assert Fragment.__bases__ == (object,)
    assert Fragment.__doc__ == DOCSTRING
    assert Fragment.__text_signature__ == "(bytes, /, validate=True)"


def test_type_flags():
    flags = Fragment.__flags__
    assert flags & HEAP_TYPE
    assert not flags & BASE_TYPE
    assert flags & HAVE_GC  # a bytes subclass instance can lead back to its fragment
    assert not flags & IMMUTABLE_TYPE


def test_no_attributes_of_its_own():
    assert set(vars(Fragment)) <= {"__new__", "__doc__", "__module__"}
    assert Fragment.__repr__ is object.__repr__
    assert Fragment.__eq__ is object.__eq__
    assert Fragment.__hash__ is object.__hash__
    assert Fragment.__init__ is object.__init__


def test_not_subclassable():
    with pytest.raises(TypeError, match="acceptable base type"):
        type("Sub", (Fragment,), {})


def test_instances():
    fragment = Fragment(b"[1]")
    assert re.fullmatch(r"<builtins\.Fragment object at 0x[0-9a-f]+>", repr(fragment))
    assert not hasattr(fragment, "__dict__")
    with pytest.raises(AttributeError):
        fragment.x = 1
    with pytest.raises(AttributeError):
        fragment.bytes
    with pytest.raises(TypeError):
        weakref.ref(fragment)
    # a fragment of an exact bytes object can be part of no cycle: the collector leaves it alone
    assert not gc.is_tracked(fragment)


def test_identity_equality_and_hash():
    a, b = Fragment(b"1"), Fragment(b"1")
    assert a == a and a != b
    assert hash(a) == object.__hash__(a)
    assert len({a, b, a}) == 2


# ---------------------------------------------------------------------------- construction


def test_construction_checks_in_order():
    # bytes is checked before validate, and validate is converted before any validation
    assert str(raised_by(Fragment, "x", 1)) == "argument 'bytes': 'str' object cannot be cast as 'bytes'"
    assert str(raised_by(Fragment, b"", 1)) == "argument 'validate': 'int' object cannot be cast as 'bool'"
    assert str(raised_by(Fragment, b"[", None)) == "argument 'validate': 'NoneType' object cannot be cast as 'bool'"
    argument_error = raised_by(Fragment, b"[", validate=0)
    assert not hasattr(argument_error, "__notes__")


@pytest.mark.parametrize(
    "document",
    [b"{}", b"[]", b" 1 ", b'"x"', b"null", b"-0.5e-3", b"[1, 2]", b' {"a": [1, {"b": null}]} ', b'"\\ud83d\\ude00"',
     b"1" * 5000, b"-" + b"9" * 5000, "\"é😀\"".encode(), b'{"a":1,"a":2}', b"\t\r\n[\t\r\n]\t\r\n"],
    ids=lambda d: repr(d)[:30],
)
def test_valid_documents(document):
    assert dumps(Fragment(document)) == document
    assert dumps(Fragment(document, True)) == document


@pytest.mark.parametrize("document, message, offset", error_params(GRAMMAR_ERRORS))
def test_validation_failures(document, message, offset):
    expect_decode_error(Fragment, document.encode(), message, offset)


@pytest.mark.parametrize("document, message, offset", error_params(BYTES_ERRORS))
def test_validation_failures_of_non_utf8_bytes(document, message, offset):
    expect_decode_error(Fragment, document, message, offset)


@pytest.mark.parametrize(
    "document, message, offset",
    [(b"", UNEXPECTED_EOF, 0), (b' 1 2', EXPECTED_EOF, 3), (b'{"a": 1} x', EXPECTED_EOF, 9),
     (b"1e400", INVALID_NUMBER, 5), (b"[" * 100_000, UNEXPECTED_EOF, 100_000)],
    ids=repr,
)
def test_validation_failures_with_the_examples_of_the_type(document, message, offset):
    expect_decode_error(Fragment, document, message, offset)


@pytest.mark.parametrize(
    "document, content, index, length, offset",
    [
        (b'"\xff"', b"\xff", 0, 1, 3),
        (b'"\xe2\x82"', b"\xe2\x82", 0, None, 4),
        (b'"ab\xe2\x82\xff"', b"ab\xe2\x82\xff", 2, 2, 7),
        (b'"\xc0\x80"', b"\xc0\x80", 0, 1, 4),
        (b'"\xe0\x80\x80"', b"\xe0\x80\x80", 0, 1, 5),
        (b'"\xed\xa0\x80"', b"\xed\xa0\x80", 0, 1, 5),
        (b'"\xf4\x90\x80\x80"', b"\xf4\x90\x80\x80", 0, 1, 6),
        (b'"\xf0\x9f\x98"', b"\xf0\x9f\x98", 0, None, 5),
        (b'"\xf0\x9f\x98x"', b"\xf0\x9f\x98x", 0, 3, 6),
        (b'"' + b"a" * 40 + b'\x80"', b"a" * 40 + b"\x80", 40, 1, 43),
        (b'["ok", "a\\n\xff"]', b"a\n\xff", 2, 1, 13),
        (b'["\\u00e9\xe9"]', b"\xc3\xa9\xe9", 2, None, 10),
        (b'{"\xff": 1}', b"\xff", 0, 1, 4),
        (b'"\\ud83d\\ude00\xff"', b"\xf0\x9f\x98\x80\xff", 4, 1, 15),
        (b'"\xe2\\n"', b"\xe2\n", 0, 1, 5),
        (b'"\\n\xe2\x82"', b"\n\xe2\x82", 1, None, 6),
        (b'{"a": 1, "b": "x\xf0\x9f\x98"}', b"x\xf0\x9f\x98", 1, None, 20),
    ],
    ids=lambda v: repr(v)[:30] if isinstance(v, bytes) else None,
)
def test_utf8_failures(document, content, index, length, offset):
    exception = raised_by(Fragment, document)
    assert type(exception) is UnicodeDecodeError
    if length is None:
        assert exception.reason == f"incomplete utf-8 byte sequence from index {index}"
    else:
        assert exception.reason == f"invalid utf-8 sequence of {length} bytes from index {index}"
    assert exception.encoding == "utf-8"
    assert exception.object == content
    assert exception.start == index
    assert exception.end == (len(content) if length is None else index + length)
    assert note_of(exception) == location(offset)
    # the sequence is the one the interpreter's own decoder stops at
    expected = raised_by(content.decode, "utf-8")
    assert (expected.start, expected.end) == (exception.start, exception.end)


def test_validate_false_accepts_anything():
    for document in (b"", b"   ", b"1 2", b"\xff", b"{", b"[1,]", b'"\xe2\x82"', b"1e400", b"\x00"):
        assert dumps(Fragment(document, validate=False)) == document
        assert dumps(Fragment(document, False)) == document


def test_deep_nesting_is_valid():
    document = b"[" * 100_000 + b"]" * 100_000
    assert dumps(Fragment(document)) == document
    document = b'{"a":' * 100_000 + b"1" + b"}" * 100_000
    Fragment(document)


def fresh(document):
    """An equal bytes object that no constant table shares."""
    return bytes(bytearray(document))


def test_the_bytes_object_itself_is_kept():
    document = fresh(b"[1, 2, 3]")
    before = sys.getrefcount(document)
    fragment = Fragment(document)
    assert sys.getrefcount(document) == before + 1
    del fragment
    assert sys.getrefcount(document) == before


@pytest.mark.parametrize(
    "document, validate, exception_type",
    [(b"[1, 2", True, ValueError), (b"[1]", 1, TypeError), (b'"\xff"', True, UnicodeDecodeError)],
)
def test_failed_construction_keeps_no_reference(document, validate, exception_type):
    document = fresh(document)
    before = sys.getrefcount(document)
    for _ in range(100):
        with pytest.raises(exception_type):
            Fragment(document, validate=validate)
    assert sys.getrefcount(document) == before


class Payload(bytes):
    def __bytes__(self):
        raise AssertionError("__bytes__ must not be called")


def test_bytes_subclass():
    document = Payload(b'{"a": [1, 2]}')  # a new object of its own
    before = sys.getrefcount(document)
    fragment = Fragment(document)
    assert sys.getrefcount(document) == before + 1
    assert dumps([fragment]) == b'[{"a": [1, 2]}]'
    expect_decode_error(Fragment, Payload(b"[1,]"), "expected a JSON value", 3)


class Carrier(bytes):
    """A bytes subclass: its instances have a __dict__, which can lead back to a fragment."""


class Witness:
    """Weakly referenced, unlike a bytes subclass instance, to tell whether a cycle was freed."""


def test_cycles_through_a_bytes_subclass_are_collected():
    gc.collect()
    alive = []
    for _ in range(1000):
        document = Carrier(b"[1]")
        document.fragment = Fragment(document)
        witness = Witness()
        document.payload = [document, witness]
        alive.append(weakref.ref(witness))
        assert gc.is_tracked(document.fragment)
    del document, witness
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_collector_sees_what_a_fragment_holds():
    document = Carrier(b"7")
    fragment = Fragment(document)
    assert set(map(id, gc.get_referents(fragment))) == {id(document), id(Fragment)}
    assert dumps([fragment]) == b"[7]"


def run_isolated(code):
    """Runs code in a new interpreter (for changes to the type that cannot be undone)."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_fragment_without_bytes_is_refused_by_dumps():
    code = """
import tarvix
F = tarvix.Fragment
F.__new__ = lambda cls, *a, **k: object.__new__(cls)
fragment = F(b"1")
assert type(fragment) is F
for value, hook in [(fragment, None), ([1, fragment], None), ({"k": fragment}, None), ((fragment,), None),
                    (object(), lambda o: fragment), ([object()], lambda o: [fragment])]:
    for check in (True, False):
        try:
            tarvix.dumps(value, object_hook=hook, check_circular=check)
        except TypeError as error:
            assert error.args == ("fragment holds no bytes",), error.args
        else:
            raise AssertionError(value)
del fragment
print("refused")
"""
    assert run_isolated(code) == "refused\n"


# ---------------------------------------------------------------------------- in dumps


@pytest.mark.parametrize(
    "value, expected",
    [
        (Fragment(b"[1, 2]"), b"[1, 2]"),
        (Fragment(b" 7 "), b" 7 "),
        ([Fragment(b"[1, 2]")], b"[[1, 2]]"),
        ((Fragment(b"1"), Fragment(b"2")), b"[1,2]"),
        ({"a": Fragment(b'{"b" : null}')}, b'{"a":{"b" : null}}'),
        ([1, {"x": [Fragment(b'"\\u00e9"')]}, 2], b'[1,{"x":["\\u00e9"]},2]'),
        ([Fragment(b"", validate=False), 1], b"[,1]"),
        ([Fragment(b"}{", validate=False)], b"[}{]"),
    ],
    ids=repr,
)
def test_dumps_writes_fragments_verbatim(value, expected):
    assert dumps(value) == expected


def test_the_same_fragment_many_times():
    fragment = Fragment(b'{"k": [1, 2]}')
    assert dumps([fragment] * 3) == b'[{"k": [1, 2]},{"k": [1, 2]},{"k": [1, 2]}]'


def test_fragment_from_an_object_hook():
    class Raw:
        def __init__(self, text):
            self.text = text

    result = dumps([Raw(b"[1, 2]"), {"k": Raw(b" {} ")}], object_hook=lambda o: Fragment(o.text))
    assert result == b'[[1, 2],{"k": {} }]'


def test_fragment_round_trip_through_loads():
    document = b'{"a": [1, 2.5, "x", {"b": null}]}'
    assert loads(dumps({"inner": Fragment(document)})) == {"inner": loads(document)}
