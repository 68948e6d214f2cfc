"""A user's module that calls tarvix as its types allow; the type checkers must accept all of it,
and importing it runs every call."""

from typing import Any, assert_type

import tarvix


def as_text(value: object) -> str:
    return repr(value)


class Encoder:
    @staticmethod
    def default(value: object) -> str:
        return str(value)


def round_trip(value: dict[str, list[int]]) -> Any:
    encoded = tarvix.dumps(value, check_circular=False)
    assert_type(encoded, bytes)
    return tarvix.loads(encoded, object_hook=lambda d: sorted(d))


def with_fallback(value: object) -> bytes:
    return tarvix.dumps(value, object_hook=as_text)


def with_a_method(value: object, prefix: str) -> bytes:
    # A bound method, a class or a functools.partial wrapped in a function, as the hook must be.
    return tarvix.dumps(value, object_hook=lambda item: Encoder.default(f"{prefix}{item}"))


cached = tarvix.Fragment(b"[1, 2]", validate=False)
assert_type(cached, tarvix.Fragment)
assert_type(tarvix.dumps({"cached": cached}), bytes)
assert_type(tarvix.loads("[1]"), Any)
assert_type(tarvix.loads(b"[1]", None), Any)
assert_type(tarvix.loads(b"{}", as_text), Any)
assert_type(tarvix.dumps(1j, Encoder.default, True), bytes)
assert_type(tarvix.dumps({"text": tarvix.dumps("é").decode()}), bytes)
assert round_trip({"a": [1]}) == ["a"]
assert with_fallback({1j}) == b'"{1j}"'
assert with_a_method(1j, "=") == b'"=1j"'
