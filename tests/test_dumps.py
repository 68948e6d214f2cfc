"""dumps: type dispatch, the hook, containers and keys, encode errors, whole documents."""

import collections
import decimal
import enum
import json
import sys
import sysconfig
import tracemalloc
import weakref

import pytest

from conftest import BENCH_DOCUMENTS, corpus_files
from dumps_support import HookFailure, OneShotHook, raises_exactly, self_dict, self_list
from tarvix import Fragment, dumps, loads


class Refusing:
    """Mixin whose conversions and protocols all raise: the encoder must read the stored data instead."""

    def _refuse(self, *args, **kwargs):
        raise AssertionError("a method of the subclass was called")

    __repr__ = __str__ = __format__ = __float__ = __int__ = __index__ = _refuse
    __iter__ = __len__ = __getitem__ = __contains__ = __reversed__ = _refuse
    items = keys = values = get = __bool__ = _refuse


class RefusingStr(Refusing, str):
    pass


class RefusingInt(Refusing, int):
    pass


class RefusingFloat(Refusing, float):
    pass


class RefusingList(Refusing, list):
    pass


class RefusingTuple(Refusing, tuple):
    pass


class RefusingDict(Refusing, dict):
    pass


class Colour(enum.IntEnum):
    RED = 1
    BIG = 2**70


class Permission(enum.IntFlag):
    READ = 4


class Text(enum.StrEnum):
    NAME = "na\"me"


Point = collections.namedtuple("Point", "x y")


def type_id(value):
    return type(value).__name__


def unsupported_message(type_text):
    return f"cannot serialize type as JSON: {type_text}"


def key_message(type_text):
    return f"cannot serialize key type: {type_text}"


# ---------------------------------------------------------------- dispatch


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, b"null"),
        (True, b"true"),
        (False, b"false"),
        ([True, False, None], b"[true,false,null]"),
        ({"t": True, "f": False}, b'{"t":true,"f":false}'),
        ("", b'""'),
        ("abc", b'"abc"'),
        (RefusingStr("a\"b"), b'"a\\"b"'),
        (Text.NAME, b'"na\\"me"'),
        (0, b"0"),
        (RefusingInt(-42), b"-42"),
        (Colour.RED, b"1"),
        (Colour.BIG, str(2**70).encode()),
        (Permission.READ, b"4"),
        (1.5, b"1.5"),
        (RefusingFloat(1.5), b"1.5"),
        (RefusingFloat(-0.0), b"-0.0"),
        ([], b"[]"),
        ((), b"[]"),
        ({}, b"{}"),
        (RefusingList([1, [2]]), b"[1,[2]]"),
        (RefusingTuple((1, (2,))), b"[1,[2]]"),
        (RefusingDict(a=1, b=RefusingDict(c=2)), b'{"a":1,"b":{"c":2}}'),
        (RefusingDict(), b"{}"),
        (Point(1, "y"), b'[1,"y"]'),
        (collections.OrderedDict([("z", 1), ("a", 2)]), b'{"z":1,"a":2}'),
        (collections.defaultdict(list, b=[1]), b'{"b":[1]}'),
        (Fragment(b" 7 ", validate=False), b" 7 "),
        (Fragment(b"[1, 2]"), b"[1, 2]"),
        (Fragment(b"", validate=False), b""),
        (Fragment(type("Raw", (bytes,), {})(b"[1]")), b"[1]"),
        (Fragment(b"\xff{", validate=False), b"\xff{"),
        ([Fragment(b'"x"'), {"k": Fragment(b"{ }")}], b'["x",{"k":{ }}]'),
    ],
    ids=type_id,
)
def test_dispatch(value, expected):
    assert dumps(value) == expected


def test_bool_is_never_written_as_an_integer():
    assert dumps([True, 1, False, 0]) == b"[true,1,false,0]"
    assert dumps({True: True, False: 1, 2: False}) == b'{"true":true,"false":1,"2":false}'


# Containers are written in runs of items; simple scalars and values that need more (containers,
# values for the hook, integers beyond 64 bits, non-ASCII text, str and int subclasses, str keys
# that are not ASCII or not exactly str) alternate across the run boundaries here.
class KeyText(str):
    pass


MIXED_ITEMS = [
    1, "plain", [2], 2**63 - 1, -2**63, 2**63, 2**64, -2**63 - 1, "caf\u00e9", None, True, 0.5, {"k": 1},
    KeyText("sub"), False, 10**30, -0.0, 1e300, "", "a\"b\\c\x01", (3, 4), [],
]


@pytest.mark.parametrize("length", [1, 15, 16, 17, 33, 70, 256, 257, 600])
@pytest.mark.parametrize("offset", [0, 5])
def test_runs_of_simple_and_other_items(length, offset):
    items = [MIXED_ITEMS[(offset + i) % len(MIXED_ITEMS)] for i in range(length)]
    expected_list = json.dumps(items, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(items) == expected_list
    assert dumps(tuple(items)) == expected_list
    keys = [f"k{i}" if i % 7 else (f"\u00e9{i}" if i % 2 else KeyText(f"s{i}")) for i in range(length)]
    mapping = dict(zip(keys, items))
    assert dumps(mapping) == json.dumps(mapping, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps([mapping, items, {}]) == b"[" + dumps(mapping) + b"," + expected_list + b",{}]"


# Plain items are written in runs (a small container's in one pass, a long one's in blocks of a few
# hundred); the item that is not plain (a container, a wide int, non-ASCII text, a key that is not
# an ASCII str) hands the rest to the general path, at every position and on both sides of the
# pass's size limit and of a block's end.
@pytest.mark.parametrize("length", [1, 2, 8, 32, 33, 257])
@pytest.mark.parametrize("other", [[7], 2**70, "\u00e9", {"k": None}], ids=["list", "wide", "text", "dict"])
def test_plain_pass_hands_over_at_every_position(length, other):
    for position in range(length):
        items = [i if i % 3 else f"s{i}" for i in range(length)]
        items[position] = other
        expected = json.dumps(items, ensure_ascii=False, separators=(",", ":")).encode()
        assert dumps(items) == expected == dumps(tuple(items))
        mapping = {f"k{i}": item for i, item in enumerate(items)}
        assert dumps(mapping) == json.dumps(mapping, ensure_ascii=False, separators=(",", ":")).encode()
        keyed = {(f"k{i}" if i != position else KeyText("sub")): i for i in range(length)}
        assert dumps(keyed) == json.dumps(keyed, separators=(",", ":")).encode()


@pytest.mark.parametrize("check", [True, False])
def test_plain_prefix_then_self_or_hook_that_clears(check):
    looped = [1, "a", None]
    looped.append(looped)
    if check:
        with pytest.raises(ValueError, match="cycle detected"):
            dumps(looped)
    cleared = [1, 2, object(), 3]
    assert dumps(cleared, object_hook=lambda _: cleared.clear()) == b"[1,2,null]"
    mapping = {"a": 1, "b": object(), "c": 3}

    def hook(_):
        mapping.clear()
        return 0

    with pytest.raises(RuntimeError, match="changed size"):
        dumps(mapping, object_hook=hook)


def test_empty_containers_inside_plain_passes():
    assert dumps([[], {}, (), 1, [[]], {"a": [], "b": {}, "c": ()}]) == b'[[],{},[],1,[[]],{"a":[],"b":{},"c":[]}]'


@pytest.mark.parametrize("check", [True, False])
def test_container_emptied_while_open_is_still_an_ancestor(check):
    outer = [object()]

    def hook(_):
        outer.clear()
        return [1, outer]

    if check:
        with pytest.raises(ValueError, match="cycle detected"):
            dumps(outer, object_hook=hook)
    else:
        assert dumps(outer, object_hook=hook, check_circular=False) == b"[[1,[]]]"


def test_result_type_and_determinism():
    value = {"a": [1, 2.5, "x", None, {"b": ()}]}
    first = dumps(value)
    assert type(first) is bytes
    assert dumps(value) == first == b'{"a":[1,2.5,"x",null,{"b":[]}]}'
    assert not first.endswith(b"\n")


@pytest.mark.parametrize(
    "value",
    [
        b"x",
        bytearray(b"x"),
        memoryview(b"x"),
        {1, 2},
        frozenset(),
        1j,
        decimal.Decimal("1.5"),
        object(),
        range(3),
        iter([]),
        type,
        dumps,
        Ellipsis,
        NotImplemented,
        collections.UserString("s"),
        collections.UserList([1]),
        collections.UserDict(a=1),
    ],
    ids=type_id,
)
def test_unsupported_types_without_hook(value):
    raises_exactly(ValueError, unsupported_message(str(type(value))), dumps, value)
    raises_exactly(ValueError, unsupported_message(str(type(value))), dumps, [1, {"k": value}])


def test_numpy_scalars():
    numpy = pytest.importorskip("numpy", reason="numpy is not installed")
    # float64 and str_ derive from float and str and are written from their stored data.
    assert dumps([numpy.float64(1.5), numpy.str_("s\n")]) == b'[1.5,"s\\u000a"]'
    for value in (numpy.int64(1), numpy.True_):
        raises_exactly(ValueError, unsupported_message(str(type(value))), dumps, value)
    assert dumps([numpy.int64(7), numpy.False_], object_hook=lambda v: v.item()) == b"[7,false]"


# ---------------------------------------------------------------- the hook


def test_hook_is_called_once_per_unsupported_value_with_that_value():
    first, second = object(), object()
    hook = OneShotHook("a", "b")
    assert dumps([first, {"k": second}], object_hook=hook.as_function()) == b'["a",{"k":"b"}]'
    assert hook.seen[0] is first and hook.seen[1] is second and len(hook.seen) == 2


@pytest.mark.parametrize(
    ("wrap", "expected"),
    [
        (lambda v: v, b'"r"'),
        (lambda v: [v], b'["r"]'),
        (lambda v: (1, v), b'[1,"r"]'),
        (lambda v: {"k": v}, b'{"k":"r"}'),
    ],
    ids=["top", "list", "tuple", "dict-value"],
)
def test_hook_result_takes_the_place_of_the_value(wrap, expected):
    assert dumps(wrap({1}), object_hook=lambda o: "r") == expected


def test_hook_sees_only_unsupported_values():
    seen = []

    def hook(value):
        seen.append(value)
        return None

    value = [None, True, 1, 1.5, "s", [], (), {}, Fragment(b"1"), RefusingInt(3), Colour.RED]
    assert dumps(value, object_hook=hook) == b'[null,true,1,1.5,"s",[],[],{},1,3,1]'
    assert seen == []


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        (None, b"null"),
        ([1, None], b"[1,null]"),
        (Fragment(b"[1, 2]"), b"[1, 2]"),
        (Colour.RED, b"1"),
        (RefusingDict(a=RefusingFloat(0.5)), b'{"a":0.5}'),
    ],
)
def test_hook_result_is_encoded(result, expected):
    assert dumps(object(), object_hook=lambda o: result) == expected


@pytest.mark.parametrize(
    ("hook", "type_text"),
    [
        (lambda o: o, "<class 'object'>"),
        (lambda o: {1, 2}, "<class 'set'>"),
        (lambda o: b"bytes", "<class 'bytes'>"),
    ],
    ids=["itself", "set", "bytes"],
)
def test_hook_result_is_not_hooked_again(hook, type_text):
    calls = []

    def counting(value):
        calls.append(value)
        return hook(value)

    raises_exactly(ValueError, unsupported_message(type_text), dumps, object(), object_hook=counting)
    assert len(calls) == 1


def test_items_inside_a_hook_result_go_to_the_hook():
    marker, inner = object(), object()
    hook = OneShotHook([inner, 2], "inner")
    assert dumps([marker], object_hook=hook.as_function()) == b'[["inner",2]]'
    assert hook.seen == [marker, inner]


def test_hook_may_call_dumps_and_loads():
    def hook(value):
        return Fragment(dumps(sorted(value))) if isinstance(value, set) else loads("[1]")

    assert dumps([{3, 1}, object()], object_hook=hook) == b"[[1,3],[1]]"


def test_hook_may_encode_the_value_being_encoded():
    # Each call has its own state: the outer call's open list is no cycle for the inner calls.
    outer = [object()]
    calls = []

    def hook(value):
        calls.append(value)
        return Fragment(dumps(outer, object_hook=hook)) if len(calls) < 6 else 0

    assert dumps(outer, object_hook=hook) == b"[" * 6 + b"0" + b"]" * 6


def test_set_sorted_by_lambda_hook():
    assert dumps({1, 2}, object_hook=lambda s: sorted(s)) == b"[1,2]"


# ---------------------------------------------------------------- encode errors


class Unprintable(type):
    def __str__(cls):
        raise LookupError("no text for this type")


class Shy(metaclass=Unprintable):
    pass


class NotText(type):
    def __str__(cls):
        return 5


class Odd(metaclass=NotText):
    pass


class Described(type):
    def __str__(cls):
        return "described by str"

    def __repr__(cls):
        return "described by repr"


class Plain(metaclass=Described):
    pass


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ({1, 2}, unsupported_message("<class 'set'>")),
        ([[[{"a": {1}}]]], unsupported_message("<class 'set'>")),
        ({1.5: 0}, key_message("<class 'float'>")),
        ({(1, 2): 0}, key_message("<class 'tuple'>")),
        (float("nan"), "non-finite floating point number"),
        (float("inf"), "non-finite floating point number"),
        (-float("inf"), "non-finite floating point number"),
        (RefusingFloat("nan"), "non-finite floating point number"),
        ({"a": [1, (2, float("-inf"))]}, "non-finite floating point number"),
        # The first failure in writing order is the one reported.
        ([float("nan"), {1}], "non-finite floating point number"),
        ([{1}, float("nan")], unsupported_message("<class 'set'>")),
        ({"a": {1}, 1.5: 2}, unsupported_message("<class 'set'>")),
        ({1.5: {1}}, key_message("<class 'float'>")),
    ],
    ids=type_id,
)
def test_value_errors(value, message):
    raises_exactly(ValueError, message, dumps, value)


def test_unprintable_type_is_named_by_its_metaclass(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    raises_exactly(ValueError, unsupported_message("<unprintable Unprintable object>"), dumps, [Shy()])
    raises_exactly(ValueError, key_message("<unprintable Unprintable object>"), dumps, {Shy(): 1})
    assert len(reports) == 2
    for report in reports:
        assert type(report.exc_value) is LookupError
        assert report.exc_value.args == ("no text for this type",)
        assert report.object is Shy


class Releasing(type):
    """Its str() gives the key another class and fails. Its classes can be given a method
    resolution order without themselves in it, which leaves them out of any reference cycle: such a
    class is freed as soon as its last instance and name let go of it."""

    own_mro = True
    keys = []

    def mro(cls):
        return (cls, object) if Releasing.own_mro else (object,)

    def __str__(cls):
        Releasing.keys.pop().__class__ = Elsewhere
        raise LookupError("no text for this type")


class Elsewhere:
    __slots__ = ()


def key_of_a_class_freed_by_its_metaclass():
    class Fleeting(metaclass=Releasing):
        __slots__ = ()

    Releasing.own_mro = False
    try:
        Fleeting.__bases__ = (object,)  # recomputes the method resolution order
    finally:
        Releasing.own_mro = True
    Releasing.keys.append(Fleeting())
    return Releasing.keys[0]


def test_key_type_freed_while_its_text_is_made(monkeypatch):
    # The report must not keep the type alive, or nothing is tested.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(type(report.exc_value)))
    key = key_of_a_class_freed_by_its_metaclass()
    alive = weakref.ref(type(key))
    raises_exactly(ValueError, key_message("<unprintable Releasing object>"), dumps, {key: 1})
    assert reports == [LookupError]
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        # Freed by its reference count alone, within the call. (The free-threaded build leaves
        # the freeing of classes to the collector.)
        assert alive() is None


def test_type_is_named_by_str_not_repr():
    raises_exactly(ValueError, unsupported_message("described by str"), dumps, Plain())
    raises_exactly(ValueError, key_message("described by str"), dumps, {Plain(): 1})


def test_type_whose_str_is_not_text(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    raises_exactly(ValueError, unsupported_message("<unprintable NotText object>"), dumps, Odd())
    assert [(type(r.exc_value), r.object) for r in reports] == [(TypeError, Odd)]


def test_unprintable_type_with_hook_result(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    raises_exactly(
        ValueError, unsupported_message("<unprintable Unprintable object>"), dumps, 1j, object_hook=lambda o: Shy()
    )
    assert [report.object for report in reports] == [Shy]


class HookInterrupt(BaseException):
    pass


@pytest.mark.parametrize("exception", [KeyError("k"), HookFailure(), HookInterrupt(), StopIteration(), TypeError("t")])
@pytest.mark.parametrize("where", [lambda v: v, lambda v: [1, {"a": (v,)}], lambda v: {"a": 1, "b": v}])
def test_hook_exception_passes_unchanged(exception, where):
    def hook(value):
        raise exception

    with pytest.raises(BaseException) as info:
        dumps(where(object()), object_hook=hook)
    assert info.value is exception
    assert not hasattr(info.value, "__notes__")
    assert info.value.__cause__ is None


def test_hook_exception_keeps_its_own_chain():
    cause = ValueError("cause")

    def hook(value):
        try:
            raise cause
        except ValueError as error:
            raise HookFailure("outer") from error

    with pytest.raises(HookFailure) as info:
        dumps([object()], object_hook=hook)
    assert info.value.__cause__ is cause
    assert info.value.args == ("outer",)


@pytest.mark.parametrize(
    ("value", "bad"),
    [
        ("\ud800", "\ud800"),
        ("ab\udfffcd", "ab\udfffcd"),
        (["ok", "\udbff"], "\udbff"),
        ({"k": "x\ud800y\udc00"}, "x\ud800y\udc00"),
        ({"\ud800": 1}, "\ud800"),
        ({"a": 1, "b\udc00": 2}, "b\udc00"),
        (RefusingStr("\ud800"), "\ud800"),
    ],
    ids=type_id,
)
def test_lone_surrogates_raise_unicode_encode_error(value, bad):
    with pytest.raises(UnicodeEncodeError) as expected:
        bad.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        dumps(value)
    assert type(info.value) is UnicodeEncodeError
    assert info.value.args == expected.value.args


def test_lone_surrogate_from_hook():
    with pytest.raises(UnicodeEncodeError):
        dumps(object(), object_hook=lambda o: "\udfff")


# ---------------------------------------------------------------- cycles


def tuple_through_list():
    inner = []
    outer = (1, inner)
    inner.append(outer)
    return outer


def deep_cycle():
    d = {"a": []}
    d["a"].append({"b": (d,)})
    return [d]


@pytest.mark.parametrize("make", [self_list, self_dict, tuple_through_list, deep_cycle])
def test_cycles_are_detected(make):
    raises_exactly(ValueError, "cycle detected", dumps, make())
    raises_exactly(ValueError, "cycle detected", dumps, make(), object_hook=lambda o: None)


def test_hook_returning_a_container_with_the_value_is_a_cycle():
    raises_exactly(ValueError, "cycle detected", dumps, object(), object_hook=lambda o: [o])
    raises_exactly(ValueError, "cycle detected", dumps, [object()], object_hook=lambda o: {"v": (1, o)})


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda a: [a, a, (a,)], b"[[1],[1],[[1]]]"),
        (lambda a: {"x": a, "y": [a, {"z": a}]}, b'{"x":[1],"y":[[1],{"z":[1]}]}'),
        (lambda a: [[[a]], a], b"[[[[1]]],[1]]"),
    ],
)
@pytest.mark.parametrize("check", [True, False])
def test_shared_containers_that_are_not_ancestors(make, expected, check):
    assert dumps(make([1]), check_circular=check) == expected


def test_equal_but_distinct_containers_never_collide():
    assert dumps([[], [], [[]]]) == b"[[],[],[[]]]"


@pytest.mark.parametrize(
    ("result", "text"),
    [
        ([1], b"[1]"),
        ([], b"[]"),
        ({"v": 1}, b'{"v":1}'),
        ({}, b"{}"),
        ((1, (2,)), b"[1,[2]]"),
        ((), b"[]"),
        (5, b"5"),
        (None, b"null"),
        (Fragment(b"{}"), b"{}"),
    ],
    ids=repr,
)
@pytest.mark.parametrize("check", [True, False])
def test_hooked_value_leaves_the_ancestors_once_its_result_is_closed(result, text, check):
    o = object()
    shared = [o]
    value = [o, shared, {"k": [shared, o]}, (o,)]
    expected = b"[%s,[%s],{\"k\":[[%s],%s]},[%s]]" % ((text,) * 5)
    assert dumps(value, object_hook=lambda x: result, check_circular=check) == expected


def test_hook_result_holding_an_open_container_is_a_cycle():
    outer = [object()]
    raises_exactly(ValueError, "cycle detected", dumps, outer, object_hook=lambda o: outer)
    raises_exactly(ValueError, "cycle detected", dumps, outer, object_hook=lambda o: {"up": [outer]})
    looped = [1]
    looped.append(looped)
    raises_exactly(ValueError, "cycle detected", dumps, object(), object_hook=lambda o: looped)


# A container that is open is reached again after Python code emptied it and filled it with plain
# values (numbers, which a small container holding nothing else writes in one pass): it is still
# open, so this is a cycle, whatever it holds by then.


class Unsupported:
    """A value without a JSON form, which goes to the hook."""


def container_with(kind, length, position, item):
    """A list, tuple or dict of `length` numbers, with `item` in place of the one at `position`."""
    items = [item if i == position else i for i in range(length)]
    if kind == "dict":
        return {f"k{i}": value for i, value in enumerate(items)}
    return items if kind == "list" else tuple(items)


def refill(container, length):
    """Empties a list or dict and fills it with `length` numbers; a tuple stays as it is."""
    if type(container) is list:
        container[:] = range(length)
    elif type(container) is dict:
        container.clear()
        container.update((f"n{i}", i) for i in range(length))


@pytest.mark.parametrize("kind", ["list", "tuple", "dict"])
@pytest.mark.parametrize("length", [31, 32, 33])
@pytest.mark.parametrize("refill_length", ["one", "same"])
def test_open_container_refilled_by_the_hook_and_returned_is_a_cycle(kind, length, refill_length):
    for position in range(length):
        container = container_with(kind, length, position, Unsupported())

        def hook(o, container=container):
            refill(container, 1 if refill_length == "one" else length)
            return container

        raises_exactly(ValueError, "cycle detected", dumps, container, object_hook=hook)


@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("length", [1, 32, 40])
def test_hook_result_refilled_and_returned_again_is_a_cycle(kind, length):
    """The first call's result is open while a later call refills it and returns it."""
    for wrap in (lambda value: value, lambda value: [value, 1]):
        first = Unsupported()
        result = container_with(kind, length, 0, Unsupported())

        def hook(o, first=first, result=result):
            if o is not first:
                refill(result, length)
            return result

        raises_exactly(ValueError, "cycle detected", dumps, wrap(first), object_hook=hook)


@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("length", [1, 31, 32, 33])
def test_open_container_refilled_by_a_finalizer_is_a_cycle(kind, length):
    """The hook's result is released inside dumps, and its finalizer refills the outer container,
    which the inner one then leads back to."""
    outer = container_with(kind, 1, 0, None)
    inner = [Unsupported(), outer]
    outer["k0" if kind == "dict" else 0] = inner

    class Refilling(int):
        def __del__(self):
            refill(outer, length)

    raises_exactly(ValueError, "cycle detected", dumps, outer, object_hook=lambda o: Refilling(7))


# ---------------------------------------------------------------- containers and keys


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ([1, [2, 3], {"a": None}], b'[1,[2,3],{"a":null}]'),
        ((1, (2,)), b"[1,[2]]"),
        ({"a": [1, {}], "b": ()}, b'{"a":[1,{}],"b":[]}'),
        ({"a": {"b": {"c": []}}}, b'{"a":{"b":{"c":[]}}}'),
        ([[], {}, [[]], [{}]], b"[[],{},[[]],[{}]]"),
        ({"": ""}, b'{"":""}'),
        ([1, "a,b", "c:d", "{}[]"], b'[1,"a,b","c:d","{}[]"]'),
    ],
)
def test_compact_containers(value, expected):
    assert dumps(value) == expected


class CustomText(int):
    def __str__(self):
        return "custom"


@pytest.mark.parametrize(
    ("key", "text"),
    [
        ("k", b'"k"'),
        ("a\n\"", b'"a\\u000a\\""'),
        (RefusingStr("s"), b'"s"'),
        (Text.NAME, b'"na\\"me"'),
        (True, b'"true"'),
        (False, b'"false"'),
        (None, b'"null"'),
        (0, b'"0"'),
        (-7, b'"-7"'),
        (Colour.RED, b'"1"'),
        (Colour.BIG, b'"' + str(2**70).encode() + b'"'),
        (2**64 - 1, b'"18446744073709551615"'),
        (2**64, b'"18446744073709551616"'),
        (-(2**63), b'"-9223372036854775808"'),
        (-(2**63) - 1, b'"-9223372036854775809"'),
        (10**30, b'"' + b"1" + b"0" * 30 + b'"'),
        (RefusingInt(12), b'"12"'),
        (CustomText(5), b'"5"'),
        (CustomText(2**64), b'"18446744073709551616"'),
    ],
    ids=type_id,
)
def test_key_rendering(key, text):
    assert dumps({key: 1}) == b"{" + text + b":1}"


def test_key_order_and_keys_that_render_alike():
    assert dumps({None: 1, False: 2, True: 3, 7: 4, "k": 5}) == b'{"null":1,"false":2,"true":3,"7":4,"k":5}'
    assert dumps({1: "a", "1": "b"}) == b'{"1":"a","1":"b"}'


@pytest.mark.parametrize(
    "key",
    [1.5, float("nan"), RefusingFloat(2.0), (1, 2), (), b"k", frozenset(), Fragment(b'"k"'), 1j, Shy, object()],
    ids=type_id,
)
def test_unsupported_keys_never_reach_the_hook(key):
    calls = []

    def hook(value):
        calls.append(value)
        return "hooked"

    message = key_message(str(type(key)))
    raises_exactly(ValueError, message, dumps, {key: 1})
    raises_exactly(ValueError, message, dumps, [{"ok": 1, key: object()}], object_hook=hook)
    assert calls == []


def test_int_key_text_comes_from_the_value():
    class BadText(int):
        def __str__(self):
            return 5

    key = BadText(2**70)
    assert dumps({key: 1}) == f'{{"{2**70}":1}}'.encode()


def test_dict_subclass_written_from_stored_entries():
    class Shadowed(dict):
        def items(self):
            return [("fake", 1)]

        def __iter__(self):
            return iter(["fake"])

        def keys(self):
            return ["fake"]

        def __getitem__(self, key):
            return "fake"

        def __len__(self):
            return 0

    assert dumps(Shadowed(a=1, b=[2])) == b'{"a":1,"b":[2]}'


class ReorderedOrderedDict(collections.OrderedDict):
    """Overrides what iterating would call: dumps reads the OrderedDict's own order instead."""

    def __iter__(self):
        return iter(["fake"])

    def keys(self):
        return ["fake"]

    def items(self):
        return [("fake", 0)]

    def __getitem__(self, key):
        return "fake"


@pytest.mark.parametrize("kind", [collections.OrderedDict, ReorderedOrderedDict])
def test_ordered_dict_written_in_its_own_order(kind):
    # move_to_end changes an OrderedDict's order, not the order of the dict's own table.
    ordered = kind(a=1, b=2, c=[3])
    ordered.move_to_end("a")
    ordered.move_to_end("c", last=False)
    assert collections.OrderedDict.__iter__(ordered).__next__() == "c"
    assert dumps(ordered) == b'{"c":[3],"b":2,"a":1}'
    assert dumps([kind(b=1, a=2), kind()]) == b'[{"b":1,"a":2},{}]'


class HashedKey(str):
    """A key whose hash is Python code: its OrderedDict is read through the iterator, which hashes it."""

    def __hash__(self):
        return str.__hash__(self)


def _ordered(kind, keys, value_of=lambda index: index):
    return kind((key, value_of(index)) for index, key in enumerate(keys))


def _moved(ordered, key, last=True):
    ordered.move_to_end(key, last=last)
    return ordered


def _deleted_and_added(ordered):
    del ordered[next(iter(collections.OrderedDict.keys(ordered)))]
    ordered["new"] = "added"
    return ordered


# OrderedDicts read as their table (keys of the builtin types, the order the table's, short and
# long, plain values and containers), and through their iterator (the order changed by
# move_to_end, keys whose hash is Python code), of both kinds.
ORDERED_DICT_CASES = {
    "one": lambda kind: _ordered(kind, ["a"]),
    "flat": lambda kind: _ordered(kind, [f"k{i}" for i in range(32)]),
    "past the flat pass": lambda kind: _ordered(kind, [f"k{i}" for i in range(33)]),
    "long": lambda kind: _ordered(kind, [f"k{i}" for i in range(1000)]),
    "containers": lambda kind: _ordered(kind, [f"k{i}" for i in range(40)], lambda i: [i] if i % 3 else {"n": i}),
    "builtin keys": lambda kind: _ordered(kind, ["s", 7, 2**70, True, False, None, "é"], lambda i: [i]),
    "deleted and added": lambda kind: _deleted_and_added(_ordered(kind, [f"k{i}" for i in range(40)], lambda i: [i])),
    "moved last": lambda kind: _moved(_ordered(kind, [f"k{i}" for i in range(40)]), "k0"),
    "moved first": lambda kind: _moved(_ordered(kind, [f"k{i}" for i in range(5)], lambda i: [i]), "k4", last=False),
    "hashed keys": lambda kind: _ordered(kind, [HashedKey(f"h{i}") for i in range(40)], lambda i: [i]),
}


@pytest.mark.parametrize("kind", [collections.OrderedDict, ReorderedOrderedDict])
@pytest.mark.parametrize("case", ORDERED_DICT_CASES)
def test_ordered_dict_of_every_reading_in_its_own_order(kind, case):
    ordered = ORDERED_DICT_CASES[case](kind)
    own_order = {str(key) if not isinstance(key, (bool, type(None))) else json.dumps(key): dict.__getitem__(ordered, key)
                 for key in collections.OrderedDict.__iter__(ordered)}
    expected = json.dumps(own_order, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(ordered) == expected
    assert dumps([ordered, ordered]) == b"[" + expected + b"," + expected + b"]"
    # A float key has no JSON form: refused as from a dict, after the entries before it.
    ordered[2.5] = 0
    raises_exactly(ValueError, "cannot serialize key type: <class 'float'>", dumps, ordered)


@pytest.mark.parametrize("size", [3, 100])
@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (lambda d: d.move_to_end("a"), "dictionary keys changed during iteration"),
        (lambda d: (d.move_to_end("a"), d.move_to_end("a", last=False)), "dictionary keys changed during iteration"),
        (lambda d: d.__setitem__("a", 5), None),
        (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("c"), "dictionary changed size during iteration"),
    ],
)
def test_ordered_dict_changed_by_the_hook(change, expected, size):
    # Read as its table: a change of its order after it was opened is told as the iterator tells it.
    ordered = collections.OrderedDict(a=1, b=object(), c=3, **{f"k{i}": i for i in range(size - 3)})

    def hook(o):
        change(ordered)
        return None

    if expected is None:
        # A value replaced after it was written: the rest is written, in the same order.
        written = {**ordered, "b": None}
        assert dumps(ordered, object_hook=hook) == json.dumps(written, separators=(",", ":")).encode()
    else:
        raises_exactly(RuntimeError, expected, dumps, ordered, object_hook=hook)


class MovingKey(str):
    """A key whose hash moves the OrderedDict's first key to its end, once."""

    target = None

    def __hash__(self):
        if MovingKey.target is not None:
            target, MovingKey.target = MovingKey.target, None
            target.move_to_end(next(iter(collections.OrderedDict.keys(target))))
        return str.__hash__(self)


def test_ordered_dict_changed_by_a_key_hash():
    # Hashing a key runs Python code: such an OrderedDict is read through its iterator, which
    # reports the change its key made.
    ordered = collections.OrderedDict([("a", 1), (MovingKey("b"), 2), ("c", 3)])
    MovingKey.target = ordered
    raises_exactly(RuntimeError, "dictionary keys changed during iteration", dumps, ordered)
    assert dumps(ordered) == b'{"b":2,"c":3,"a":1}'


class Record:
    def __init__(self):
        self.a = 1
        self.b = [2]
        self.c = "3"


def test_dicts_with_deleted_entries_and_instance_dicts():
    holes = dict.fromkeys(range(10), 0)
    for key in range(0, 10, 2):
        del holes[key]
    reordered, partial = Record(), Record()
    del reordered.b
    reordered.b = 5
    del partial.a
    # Instance dicts share their keys between instances; the order is each instance's own.
    for value in (holes, vars(Record()), vars(reordered), vars(partial)):
        assert dumps(value) == json.dumps(value, separators=(",", ":")).encode()
    assert dumps([Record(), reordered], object_hook=lambda o: vars(o)) == b'[{"a":1,"b":[2],"c":"3"},{"a":1,"c":"3","b":5}]'


# The entries are read straight from a dict's table: holes at the start, the middle and the end,
# tables of str keys and of other keys (and one that turned from the first to the second), small
# and large, past the plain pass's size and inside it.
def _with_holes(keys, deleted):
    mapping = {key: [key] if i % 5 == 0 else i for i, key in enumerate(keys)}
    for key in deleted(list(mapping)):
        del mapping[key]
    return mapping


@pytest.mark.parametrize("size", [1, 3, 40, 1000])
@pytest.mark.parametrize("keys", [lambda n: [f"k{i}" for i in range(n)], lambda n: list(range(n)),
                                  lambda n: [f"k{i}" if i % 2 else i for i in range(n)]],
                         ids=["str", "int", "mixed"])
@pytest.mark.parametrize("deleted", [lambda k: k[:1], lambda k: k[len(k) // 2:len(k) // 2 + 1], lambda k: k[-1:],
                                     lambda k: k[::2], lambda k: k[:-1]], ids=["first", "middle", "last", "every-other", "all-but-last"])
def test_dicts_with_holes(size, keys, deleted):
    mapping = _with_holes(keys(size), deleted)
    assert dumps(mapping) == json.dumps(mapping, separators=(",", ":")).encode()
    assert dumps([mapping, {"after": mapping}]) == json.dumps([mapping, {"after": mapping}], separators=(",", ":")).encode()


def test_defaultdict_factory_is_never_called():
    def factory():
        raise AssertionError("missing key looked up")

    assert dumps(collections.defaultdict(factory, a=1)) == b'{"a":1}'


# ---------------------------------------------------------------- documents


@pytest.mark.parametrize("path", corpus_files(BENCH_DOCUMENTS))
def test_bench_documents_round_trip(path):
    document = path.read_bytes()
    value = loads(document)
    output = dumps(value)
    assert loads(output) == value
    assert json.loads(output) == value == json.loads(document)
    assert dumps(loads(output)) == output


# The output grows in place, guessing its final length from the share of the value written: these
# shapes make the guess far too small, far too large, or impossible (nothing but a top-level
# string, or a hook's results), around the inline buffer's size and far beyond it.
def _skewed(small, large, count=2000):
    return [*(small for _ in range(count)), *(large for _ in range(count // 20))]


@pytest.mark.parametrize("value", [
    _skewed(1, "x" * 5000),
    _skewed("x" * 5000, 1)[::-1],
    {"head": list(range(10)), "tail": ["é" * 300_000, {"deep": [[["y" * 70_000]]]}]},
    [[["z" * 100] * 3] * 50] * 40,
    "w" * 3_000_000,
    ["a" * 510, "b" * 511, "c" * 512, "d" * 513],
    *(["v" * n] for n in (505, 506, 507, 508, 509, 510)),
], ids=["grows-late", "shrinks-late", "nested-tail", "nested-even", "one-string", "around-inline",
        *(f"exact-{n + 4}" for n in (505, 506, 507, 508, 509, 510))])
def test_output_of_every_size_and_shape(value):
    expected = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(value) == expected


def _listing(heavy, light, head_share, count):
    """An API listing whose first items carry long texts and the rest short ones."""
    return {"items": [{"id": i, "name": ("x" * heavy if i < count * head_share else "y" * light), "ok": True}
                      for i in range(count)], "total": count}


# A listing whose head outweighs its tail makes the guess from the share written far too large;
# the output's peak stays within a quarter of its length all the same (the traced peak, which
# depends on the allocation sizes only).
@pytest.mark.parametrize("value", [
    _listing(2000, 3, 0.1, 5000),
    _listing(300, 5, 0.3, 20000),
    _listing(50, 50, 0.5, 40000),
    {"a": ["z" * 1000] * 1000, "b": 1},
], ids=["heavy-tenth", "heavy-third", "even", "light-last-member"])
def test_output_peak_of_a_lighter_tail(value):
    dumps(value)
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        output = dumps(value)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert output == json.dumps(value, separators=(",", ":")).encode()
    assert peak <= 1.25 * len(output)


def test_output_grown_by_hook_results():
    results = iter(["q" * 200_000 for _ in range(20)])
    output = dumps([object() for _ in range(20)], object_hook=lambda _: next(results))
    assert output == b"[" + b",".join([b'"' + b"q" * 200_000 + b'"'] * 20) + b"]"
