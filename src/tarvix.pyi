"""Type information for the tarvix extension module."""

# `function` is the type that mypy gives a `def` or a `lambda`; it exists for type checkers only.
# pyright types them as `FunctionType`, which is what the module accepts.
from builtins import function
from types import FunctionType
from typing import Any, Final, TypeAlias, final

__all__: Final = ["loads", "dumps", "Fragment"]

# A hook is exactly a Python function: the module refuses a type, a bound method, a
# functools.partial, a builtin or any other callable with TypeError. Neither checker can tell a
# builtin from a function (both are declared with `def`), and mypy cannot tell a bound method from
# one; both report the rest. The function's own signature is not checked.
_Hook: TypeAlias = FunctionType | function

def loads(json: str | bytes, /, object_hook: _Hook | None = None) -> Any:
    """Deserialize a JSON-encoded value.

    `json` is a `str` or `bytes` (or a subclass); pass a bytearray or memoryview as
    `bytes(buffer)`. Reading a file is the caller's: `loads(path.read_bytes())`.

    `object_hook`, a Python function (a `def` or a `lambda`; wrap a bound method, a class or a
    `functools.partial` in one), is called with each decoded dict, innermost first, and what it
    returns takes the dict's place.

    Malformed input raises `ValueError` (there is no `JSONDecodeError` and no `.pos`): its note
    "at input location N" (`error.__notes__`) gives the byte offset of the fault, counted in the
    UTF-8 form for `str` input too. Invalid UTF-8 in a string raises `UnicodeDecodeError`, and what
    the hook raises is raised unchanged; both carry the same note. Argument errors (`TypeError`)
    and a lone surrogate in `str` input (the interpreter's `UnicodeEncodeError`) come before
    decoding starts and carry none. `NaN`, `Infinity` and numbers beyond a float's range
    (`1e400`) are refused.
    """

def dumps(value: Any, /, object_hook: _Hook | None = None, check_circular: bool = True) -> bytes:
    """Serialize a value as JSON.

    Returns compact UTF-8 `bytes` (`.decode()` for a `str`); there is no `indent`, `sort_keys`,
    `ensure_ascii` or `separators`, and no `dump`: write the bytes to a file yourself. Control
    characters are escaped as `\\u00XX` (a line feed as `\\u000a`); NaN and infinities raise
    `ValueError`.

    `dict` (keys `str`, `int`, `bool` or `None`), `list`, `tuple`, `str`, `int`, `float`,
    `bool`, `None`, their subclasses and `Fragment` are written. Any other value (a datetime, a
    UUID, a dataclass, a plain Enum, a set) goes once to `object_hook`, a Python function (json's
    `default`), and what it returns is written in its place; without a hook it raises
    `ValueError` ("cannot serialize type as JSON"), not json's `TypeError`.
    """

@final
class Fragment:
    """Create a JSON fragment from a bytes value, which must contain an
    already-encoded JSON value.

    If a fragment is encountered during serialization, the fragment contents are
    emitted directly.  This can be used when one JSON-encoded value needs to be
    placed inside of a structure that will be serialized to JSON, without the
    overhead of deserializing it and re-serializing it.

    By default, the provided bytes value is validated and an error thrown if it
    does not contain valid JSON.  Specify `validate=False` to skip validation.

    The value is `bytes` (a `str`, bytearray or memoryview is refused), validated with the errors
    and offsets of `loads`; it serves as msgspec's `Raw` does. `validate` is a `bool`, as is
    `dumps`'s `check_circular`: another truthy value is refused.
    """

    def __new__(cls, bytes: bytes, /, validate: bool = True) -> Fragment: ...
