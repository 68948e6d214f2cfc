"""A user's module with wrong calls of tarvix: each line whose comment starts with `wrong:` must be
reported by both type checkers (`wrong for pyright:` by that one), and nothing else; each such
call fails when it runs."""

import functools

import tarvix


class Encoder:
    def default(self, value: object) -> str:
        return str(value)

    def __call__(self, value: object) -> str:
        return str(value)


tarvix.loads(json="[]")  # wrong: the document is positional-only
tarvix.loads(bytearray(b"[]"))  # wrong: a bytearray is neither str nor bytes
tarvix.loads("[]", lambda d: d, True)  # wrong: one positional argument too many
tarvix.dumps([1], check_circular="no")  # wrong: check_circular is a bool
tarvix.dumps({}).encode()  # wrong: dumps returns bytes, which has no encode
tarvix.Fragment("[1]")  # wrong: a fragment is made of bytes
tarvix.Fragment(b"[1]", validate=1)  # wrong: validate is a bool, not any truthy value
tarvix.dumps({1j}, object_hook=str)  # wrong: a type is no function
tarvix.loads("{}", object_hook=dict)  # wrong: nor is a type as the decoding hook
tarvix.dumps({1j}, object_hook=functools.partial(repr))  # wrong: a functools.partial is no function
tarvix.dumps({1j}, object_hook=Encoder())  # wrong: an object with __call__ is no function
tarvix.dumps({1j}, object_hook=Encoder().default)  # wrong for pyright: a bound method is no function (mypy types it as one)
