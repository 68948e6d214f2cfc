"""A user's module that calls tarvix as its types allow; the type checkers must accept all of it."""

from typing import Any, assert_type

import tarvix


def round_trip(value: dict[str, list[int]]) -> Any:
    encoded = tarvix.dumps(value, check_circular=False)
    assert_type(encoded, bytes)
    return tarvix.loads(encoded, object_hook=lambda d: sorted(d))


def with_fallback(value: object) -> bytes:
    return tarvix.dumps(value, object_hook=repr)


cached = tarvix.Fragment(b"[1, 2]", validate=False)
assert_type(cached, tarvix.Fragment)
assert_type(tarvix.dumps({"cached": cached}), bytes)
assert_type(tarvix.loads("[1]"), Any)
assert_type(tarvix.loads(b"[1]", None), Any)
