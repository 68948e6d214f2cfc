"""Type information for the tarvix extension module."""

from collections.abc import Callable
from typing import Any, Final, final

__all__: Final[list[str]]

def loads(json: str | bytes, /, object_hook: Callable[[dict[str, Any]], Any] | None = None) -> Any:
    """Deserialize a JSON-encoded value."""

def dumps(value: Any, /, object_hook: Callable[[Any], Any] | None = None, check_circular: bool = True) -> bytes:
    """Serialize a value as JSON."""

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
    """

    def __new__(cls, bytes: bytes, /, validate: bool = True) -> Fragment: ...
