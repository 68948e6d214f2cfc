"""Running out of memory at any allocation ends the call with MemoryError, never a crash.

The interpreter's test module can make allocations fail: each call is run with its n-th
allocation failing, for n = 0, 1, 2, ... until it succeeds, once with every later allocation
failing too and once with only that one.
"""

import sysconfig

import pytest

import tarvix

_testcapi = pytest.importorskip("_testcapi", reason="the interpreter's test module is not installed")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's test module cannot make allocations fail", allow_module_level=True)

DOCUMENT = (
    b'{"a": [1, -2, 2.5, 1e-7, 123456789012345678901234567890, "x\\ny\\u00e9\\ud83d\\ude00", "plain"],'
    b' "b": {"c": null, "d": [true, false, [], {}]}, "e": "' + b"z" * 300 + b'"}'
)
VALUE = tarvix.loads(DOCUMENT)
DEEP = tarvix.loads(b"[" * 200 + b"]" * 200)
HOOK_RESULT = [1, "x"]

# The free-threaded build of CPython 3.14 crashes inside PyList_New when a list's item array cannot
# be allocated: it releases the half-made list, whose item pointer was never set (the
# interpreter's own list displays go the same way). Every decode makes lists, so on that build
# their allocation failures cannot be tested without crashing the interpreter itself.
MAKES_LISTS = pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the free-threaded CPython 3.14 crashes in PyList_New when a list's items cannot be allocated",
)


class Unsupported:
    pass


CALLS = {
    "loads bytes": lambda: tarvix.loads(DOCUMENT),
    "loads str": lambda: tarvix.loads(DOCUMENT.decode()),
    "loads with hook": lambda: tarvix.loads(DOCUMENT, object_hook=lambda d: list(d)),
    "loads deep": lambda: tarvix.loads(b"[" * 200 + b"]" * 200),
    "dumps": lambda: tarvix.dumps(VALUE),
    "dumps with hook": lambda: tarvix.dumps([Unsupported(), {"k": Unsupported()}], object_hook=lambda o: HOOK_RESULT),
    "dumps deep": lambda: tarvix.dumps(DEEP, check_circular=True),
    "dumps error": lambda: tarvix.dumps({1.5: 0}),
    "Fragment": lambda: tarvix.Fragment(DOCUMENT),
    "Fragment invalid": lambda: tarvix.Fragment(b'["\\n\xff"]'),
    "dumps Fragment": lambda: tarvix.dumps([tarvix.Fragment(DOCUMENT, validate=False)] * 3),
}


def run(call, first_failure=None, only_one=False):
    """The call's result or exception, with allocations failing from the given one on (or only
    that one)."""
    if first_failure is not None:
        _testcapi.set_nomemory(first_failure, first_failure + 1 if only_one else 0)
    try:
        return call()
    except Exception as error:
        return error
    finally:
        _testcapi.remove_mem_hooks()


def comparable(result, with_message=True):
    """Fragments compare by identity, exceptions by class and message."""
    if isinstance(result, tarvix.Fragment):
        return tarvix.Fragment
    if isinstance(result, Exception):
        return (type(result), str(result)) if with_message else type(result)
    return result


def allocation_count(call):
    """How many allocations the call makes: with all of them failing from the n-th on, it first
    succeeds at n."""
    for first_failure in range(100000):
        if not isinstance(run(call, first_failure), MemoryError):
            return first_failure
    pytest.fail("the call never succeeded")


# When only the allocation of str() of a type fails, an encode error names the type as
# "<unprintable ... object>" and reports that failure to sys.unraisablehook.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("only_one", [False, True], ids=["from-then-on", "only-one"])
@pytest.mark.parametrize("name", [pytest.param(name, marks=MAKES_LISTS) if name.startswith("loads") else name
                                  for name in CALLS])
def test_every_allocation_failure_ends_in_memory_error(name, only_one):
    call = CALLS[name]
    expected = run(call)
    # A single failure may hit the text of an expected error, not the error itself.
    with_message = not (only_one and isinstance(expected, Exception))
    for first_failure in range(allocation_count(call) + 1):
        result = run(call, first_failure, only_one)
        if isinstance(result, MemoryError):
            continue
        assert comparable(result, with_message) == comparable(expected, with_message), first_failure
