"""dumps: containers changed by the hook, references after failures, deep nesting, memory."""

import collections
import gc
import json
import sys
import tracemalloc
import weakref

import pytest

from dumps_support import HookFailure, refcounts, self_dict, self_list
from tarvix import dumps, loads

SIZE_CHANGED = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"
DEPTH_EXCEEDED = "maximum nesting depth exceeded"


class Hooked:
    """The value that goes to the hook; the hook changes the containers and returns "r"."""


def mutation(change):
    """Build a scenario: change(x) returns (value, watched containers, action run inside the hook)."""

    def build():
        x = Hooked()
        value, watched, action = change(x)

        def hook(o):
            assert o is x
            action()
            return "r"

        return value, hook, watched

    build.__name__ = change.__name__
    return build


@mutation
def list_append(x):
    a = [x, 1]
    return a, [a], lambda: a.extend(["extra"] * 100)


@mutation
def list_clear(x):
    a = [x, 1, 2]
    return a, [a], a.clear


@mutation
def list_shrink(x):
    a = [x, 1, 2, 3]
    return a, [a], lambda: a.__delitem__(slice(2, None))


@mutation
def list_replace_later_item(x):
    a = [x, 1]
    return a, [a], lambda: a.__setitem__(1, "new")


@mutation
def list_refill(x):
    a = [x, 1, 2]
    return a, [a], lambda: a.__setitem__(slice(None), ["p", "q", "s", "t"])


@mutation
def list_clear_inner(x):
    inner = [x, 1, 2]
    a = [inner, 9]
    return a, [a, inner], inner.clear


@mutation
def list_clear_outer(x):
    a = [[x, 1], 9]
    return a, [a], a.clear


@mutation
def dict_in_cleared_list(x):
    a = [{"k": x, "j": 2}, 3]
    return a, [a], a.clear


@mutation
def dict_add(x):
    d = {"a": x, "b": 1}
    return d, [d], lambda: d.__setitem__("c", 2)


@mutation
def dict_add_at_last_item(x):
    d = {"a": 1, "b": x}
    return d, [d], lambda: d.__setitem__("c", 2)


@mutation
def dict_delete_other(x):
    d = {"a": x, "b": 1}
    return d, [d], lambda: d.__delitem__("b")


@mutation
def dict_delete_own(x):
    d = {"a": x, "b": 1}
    return d, [d], lambda: d.__delitem__("a")


@mutation
def dict_clear(x):
    d = {"a": x, "b": 1}
    return d, [d], d.clear


@mutation
def dict_delete_open_value(x):
    d = {"a": [x, 1], "b": 2}
    return d, [d], lambda: d.__delitem__("a")


@mutation
def dict_add_to_outer(x):
    inner = {"x": x}
    d = {"a": inner, "b": 1}
    return d, [d, inner], lambda: d.__setitem__("c", 2)


def dict_replacing(name, deleted, added, **others):
    """The hook deletes one entry of {"a": x, **others} and adds another, so the size stays."""

    def change(x):
        d = {"a": x, **others}

        def replace():
            del d[deleted]
            d.update([added])

        return d, [d], replace

    change.__name__ = name
    return mutation(change)


dict_replace_entry = dict_replacing("dict_replace_entry", "b", ("z", 9), b=1, c=2)
dict_replace_own_entry = dict_replacing("dict_replace_own_entry", "a", ("c", 3), b=1)


@mutation
def dict_replace_later_value(x):
    d = {"a": x, "b": 1}
    return d, [d], lambda: d.__setitem__("b", "new")


MUTATIONS = [
    (list_append, b'["r",1]'),
    (list_clear, b'["r"]'),
    (list_shrink, b'["r",1]'),
    (list_replace_later_item, b'["r","new"]'),
    (list_refill, b'["r","q","s"]'),
    (list_clear_inner, b'[["r"],9]'),
    (list_clear_outer, b'[["r",1]]'),
    (dict_in_cleared_list, b'[{"k":"r","j":2}]'),
    (dict_add, SIZE_CHANGED),
    (dict_add_at_last_item, SIZE_CHANGED),
    (dict_delete_other, SIZE_CHANGED),
    (dict_delete_own, SIZE_CHANGED),
    (dict_clear, SIZE_CHANGED),
    (dict_delete_open_value, SIZE_CHANGED),
    (dict_add_to_outer, SIZE_CHANGED),
    # Same size: the iteration goes on from its position; "b" is gone, "z" comes after "c".
    (dict_replace_entry, b'{"a":"r","c":2,"z":9}'),
    # Same size, but the new entry makes three come out of a dict that held two.
    (dict_replace_own_entry, KEYS_CHANGED),
    (dict_replace_later_value, b'{"a":"r","b":"new"}'),
]


def outcome(value, **options):
    """The bytes dumps returns, or (exception class, args) of what it raises; no exception stays alive."""
    try:
        return dumps(value, **options)
    except Exception as error:  # every failure is compared by the caller
        return type(error), error.args


@pytest.mark.parametrize(("build", "expected"), MUTATIONS, ids=[build.__name__ for build, _ in MUTATIONS])
def test_hook_changing_the_containers(build, expected):
    value, hook, watched = build()
    before = refcounts(*watched)
    result = outcome(value, object_hook=hook)
    if isinstance(expected, bytes):
        assert result == expected
    else:
        assert result == (RuntimeError, (expected,))
    assert refcounts(*watched) == before


@pytest.mark.parametrize("container", ["list", "dict"])
def test_value_dropped_by_its_container_stays_alive_for_the_hook(container):
    holder = [Hooked(), 1] if container == "list" else {"v": Hooked()}
    alive = weakref.ref(holder[0] if container == "list" else holder["v"])

    def hook(o):
        holder.clear()
        gc.collect()
        assert alive() is o
        return [type(o).__name__]

    result = outcome(holder, object_hook=hook)
    assert result == (b'[["Hooked"]]' if container == "list" else (RuntimeError, (SIZE_CHANGED,)))
    gc.collect()
    assert alive() is None


class Marker:
    pass


@pytest.mark.parametrize("check", [True, False])
def test_hooked_value_freed_by_the_hook_is_no_false_cycle(check):
    # The set is dropped by its container inside the hook, and the hook's result holds new
    # objects of the same kind, which the allocator likes to place where the dropped one was.
    data = [set()]

    def hook(o):
        if isinstance(o, set) and data:
            data.clear()
            return [Marker()]
        if isinstance(o, Marker):
            return [set()]
        return "fine"

    for _ in range(20):
        data[:] = [set()]
        assert dumps(data, object_hook=hook, check_circular=check) == b'[[["fine"]]]'


def test_hooked_value_is_released_once_its_result_closes():
    seen = []

    class Value:
        pass

    def hook(o):
        if isinstance(o, Value):
            seen.append(weakref.ref(o))
            holder.clear()
            return [1, [2, {"k": (3,)}]]
        raise AssertionError(o)

    for check in (True, False):
        holder = [Value()]
        assert dumps(holder, object_hook=hook, check_circular=check) == b'[[1,[2,{"k":[3]}]]]'
        assert seen.pop()() is None


def test_dict_churn_keeping_the_size():
    # Enough insertions and deletions make the dict rebuild its table; rebuilt or not, the entries
    # after the iteration position are "c" and then the re-added "b".
    for rounds in (1, 3, 8, 50, 200):
        x = Hooked()
        d = {"a": x, "b": 1, "c": [2]}

        def hook(o, d=d, rounds=rounds):
            for i in range(rounds):
                d[i] = i
                del d[i]
            del d["b"]
            d["b"] = 5
            return "r"

        before = refcounts(d)
        assert outcome(d, object_hook=hook) == b'{"a":"r","c":[2],"b":5}'
        assert refcounts(d) == before


# ---------------------------------------------------------------- finalizers of released values
# The encoder drops its reference to a value it no longer needs while the next item, the first of
# the hook's result that is no plain value, waits to be written. When that reference is the last,
# the value's finalizer runs then: here it empties or grows the hook's result, and fills the
# memory of what it freed with other text of the same size, so that an item written after it was
# freed shows up as "y"s, with no sanitizer needed.


class TextSubclass(str):
    """A str that is no plain value, so the encoder hands it to its driver."""


TEXT = "x" * 40


class FinalizedBy:
    """A value for the hook, whose finalizer runs `action`."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def cleared(container):
    container.clear()
    fill = [TextSubclass("y" * 40) for _ in range(64)]
    fill.clear()


def grown(container):
    if isinstance(container, dict):
        container["grown"] = 1
    else:
        container.extend(TextSubclass("y" * 40) for _ in range(64))


# The hook's results whose first item is no plain value, and what the array or object written for
# each becomes when the finalizer empties it or adds to it while its first item waits.
HOOK_RESULTS = [
    ("list", lambda: [TextSubclass(TEXT)], b'["' + TEXT.encode() + b'"]', None),
    ("list in list", lambda: [[TextSubclass(TEXT)]], b'[["' + TEXT.encode() + b'"]]', None),
    ("dict in list", lambda: [{"a": TextSubclass(TEXT)}], b'[{"a":"' + TEXT.encode() + b'"}]', None),
    ("list of two", lambda: [TextSubclass(TEXT), 1], b'["' + TEXT.encode() + b'"]', b'["' + TEXT.encode() + b'",1]'),
    ("dict", lambda: {"k": TextSubclass(TEXT)}, SIZE_CHANGED, SIZE_CHANGED),
    ("dict of two", lambda: {"k": TextSubclass(TEXT), "j": 2}, SIZE_CHANGED, SIZE_CHANGED),
]


def hook_took_the_value(hooked):
    """The hook takes the value out of its list: the encoder's reference is the last."""
    parent = [hooked]
    return parent, parent.clear, lambda written: b"[" + written + b"]"


def value_under_an_int_key(hooked):
    """A dict value under a key that is no str is the driver's own reference; the hook replaces it."""
    parent = {1: hooked}
    return parent, lambda: parent.__setitem__(1, 0), lambda written: b'{"1":' + written + b"}"


def ordered_dict_value(hooked):
    """An OrderedDict's values are the driver's own references too."""
    parent = collections.OrderedDict(k=hooked)
    return parent, lambda: parent.__setitem__("k", 0), lambda written: b'{"k":' + written + b"}"


@pytest.mark.parametrize("held_by", [hook_took_the_value, value_under_an_int_key, ordered_dict_value])
@pytest.mark.parametrize(("change", "column"), [(cleared, 2), (grown, 3)])
@pytest.mark.parametrize("result_kind", HOOK_RESULTS, ids=[kind[0] for kind in HOOK_RESULTS])
@pytest.mark.parametrize("check", [False, True])
def test_finalizer_of_the_released_value_changes_the_hook_result(held_by, change, column, result_kind, check):
    make_result, expected = result_kind[1], result_kind[column]
    if expected is None:
        expected = result_kind[2]
    results, as_given = [], []
    parent, take_out, wrap = held_by(FinalizedBy(lambda: change(results[0])))

    def hook(o):
        take_out()
        results.append(make_result())
        as_given.append(json.dumps(results[0], separators=(",", ":")).encode())
        return results[0]

    outcome_of_dumps = outcome(parent, object_hook=hook, check_circular=check)
    if not check and isinstance(expected, bytes):
        assert outcome_of_dumps == wrap(expected)
    elif not check:
        assert outcome_of_dumps == (RuntimeError, (expected,))
    else:
        # The hooked value stays on the ancestor stack, held, until its result is closed: its
        # finalizer runs only once the result is written whole.
        assert outcome_of_dumps == wrap(as_given[0])


class FailingHash(str):
    """A key whose hash raises `failure` once `armed` calls are left: 0 makes the next one raise."""

    armed = None
    failure = None

    def __hash__(self):
        if FailingHash.armed is not None:
            if FailingHash.armed == 0:
                raise FailingHash.failure
            FailingHash.armed -= 1
        return str.__hash__(self)


class RuntimeFailure(RuntimeError):
    pass


@pytest.mark.parametrize(
    "failure_class", [KeyError, RecursionError, NotImplementedError, RuntimeError, RuntimeFailure, ValueError]
)
@pytest.mark.parametrize("calls_before", range(6))
def test_ordered_dict_key_raising_passes_its_own_exception(failure_class, calls_before):
    # Each step of an OrderedDict hashes its next key twice: to find it in the order, and its value.
    ordered = collections.OrderedDict([(FailingHash("a"), 1), (FailingHash("b"), [2]), (FailingHash("c"), 3)])
    failure = failure_class("the key's own")
    FailingHash.failure, FailingHash.armed = failure, calls_before
    try:
        with pytest.raises(BaseException) as info:
            dumps(ordered)
    finally:
        FailingHash.armed = FailingHash.failure = None
    assert info.value is failure


# ---------------------------------------------------------------- references after failures


def raise_failure(o):
    raise HookFailure("hook")


FAILURES = [
    ("cycle", lambda leaf: self_list(), None, ValueError),
    ("unsupported", lambda leaf: leaf, None, ValueError),
    ("hook raises", lambda leaf: leaf, raise_failure, HookFailure),
    ("bad key", lambda leaf: {"ok": 1, 1.5: 2}, None, ValueError),
    ("nan", lambda leaf: [1.0, float("nan")], None, ValueError),
    ("surrogate value", lambda leaf: ["\ud800"], None, UnicodeEncodeError),
    ("surrogate key", lambda leaf: {"\ud800": 1}, None, UnicodeEncodeError),
    ("digit limit", lambda leaf: [10 ** (sys.get_int_max_str_digits() + 1)], None, ValueError),
    ("hook result unsupported", lambda leaf: leaf, lambda o: {1}, ValueError),
    ("hook cycle", lambda leaf: leaf, lambda o: [o], ValueError),
]


def nested_around(middle):
    """Containers of every kind open around middle, with items before and after it."""
    inner = {"k": 1, "v": middle, "w": 2}
    tup = (0, inner, 3)
    lst = ["a", tup, "b"]
    return {"x": lst, "y": 4}, [lst, tup, inner]


@pytest.mark.parametrize(("failure", "make_middle", "hook", "error_class"), FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_release_every_container(failure, make_middle, hook, error_class):
    leaf = Hooked()
    middle = make_middle(leaf)
    root, containers = nested_around(middle)
    watched = [root, middle, leaf, *containers]
    before = refcounts(*watched)
    for _ in range(3):
        result = outcome(root, object_hook=hook)
        assert isinstance(result, tuple) and result[0] is error_class, result
    assert refcounts(*watched) == before


def test_success_releases_every_reference():
    leaf, result = Hooked(), ["r"]
    root, containers = nested_around([leaf, leaf])
    watched = [root, leaf, result, *containers]
    before = refcounts(*watched)
    for _ in range(3):
        assert dumps(root, object_hook=lambda o: result) == b'{"x":["a",[0,{"k":1,"v":[["r"],["r"]],"w":2},3],"b"],"y":4}'
    assert refcounts(*watched) == before


def test_items_of_every_container_keep_their_references():
    # Integers beyond the small ones are heap objects whose counts would show a release too many
    # (which frees them while json, say, still uses them) or a reference kept.
    items = [10**6 + i for i in range(50)]
    keys = [str(10**6 + i) for i in range(50)]
    values = [tuple(items), list(items), dict(zip(keys, items)), dict(zip(items, items)),
              [tuple(items), {"k": list(items)}], (list(items), (tuple(items),))]
    before = refcounts(*items, *keys)
    for value in values:
        for check in (True, False):
            for _ in range(20):
                assert loads(dumps(value, check_circular=check)) is not None
    assert refcounts(*items, *keys) == before
    assert json.loads(dumps(values[0])) == items


# ---------------------------------------------------------------- deep nesting


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("check", [True, False])
def test_deeply_nested_lists(check):
    # The cycle check scans the open containers for each new one, so the checked run is the slow one.
    depth = 100_000
    assert dumps(nested_lists(depth), check_circular=check) == b"[" * depth + b"]" * depth


def test_deeply_nested_dicts_and_tuples():
    depth = 100_000
    value = 1
    for level in range(depth):
        value = {"k": value} if level % 2 else (value,)
    expected = b'{"k":[' * (depth // 2) + b"1" + b"]}" * (depth // 2)
    assert dumps(value, check_circular=False) == expected


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_deep_nesting_with_many_items_after_each_inner_container(kind):
    # Every level opens its inner container first and has many items after it, which wait while
    # the levels below are written: far more of them than ever wait at once in real documents.
    value = "end"
    for level in range(6000):
        value = [value, *range(level, level + 20)] if kind == "list" else {"in": value, **{str(i): i for i in range(20)}}
    expected = json.dumps(value, separators=(",", ":")).encode()
    assert dumps(value) == expected
    assert dumps(value, check_circular=False) == expected


def test_a_million_levels_are_allowed():
    depth = 1_000_000
    assert dumps(nested_lists(depth), check_circular=False) == b"[" * depth + b"]" * depth


def self_through_tuple():
    a = []
    a.append((1, a))
    return a


@pytest.mark.parametrize("make", [self_list, self_dict, self_through_tuple])
def test_endless_nesting_without_cycle_check_is_stopped(make):
    value = make()
    before = refcounts(value)
    assert outcome(value, check_circular=False) == (ValueError, (DEPTH_EXCEEDED,))
    assert refcounts(value) == before


def test_hook_wrapping_endlessly_without_cycle_check_is_stopped():
    leaf = Hooked()
    before = refcounts(leaf)
    assert outcome(leaf, object_hook=lambda o: [o], check_circular=False) == (ValueError, (DEPTH_EXCEEDED,))
    assert refcounts(leaf) == before


# ---------------------------------------------------------------- memory


class FalseLike:
    """Presents itself as NumPy's boolean scalar, with a truth value that fails."""

    __module__ = "numpy"

    def __bool__(self):
        raise TypeError("no truth")


FalseLike.__name__ = FalseLike.__qualname__ = "bool_"

ARGUMENT_FAILURES = [
    ((), {}),
    ((1, None, True, 4), {}),
    ((), {"value": 1, "object_hook": None}),
    ((1,), {"hook": None}),
    ((1, None), {"object_hook": None}),
    ((1,), {"object_hook": print}),
    ((1,), {"check_circular": 0}),
    ((1,), {"check_circular": FalseLike()}),
]


def encode_everything():
    """One round of encodes, failing and succeeding, with and without the hook."""
    hooked = Hooked()
    document = {"a": [1, 2.5, "x" * 300, None, True, {"b": (2**70, -(2**70))}], "c": "\u00e9\n" * 50}
    dumps(document)
    dumps([document] * 20, object_hook=lambda o: [o.__class__.__name__, {"n": 1.5}])
    dumps([hooked, document], object_hook=lambda o: {"n": [1, 2, 3]})
    for _, make_middle, hook, error_class in FAILURES:
        root, _ = nested_around(make_middle(hooked))
        assert outcome(root, object_hook=hook)[0] is error_class
    for build, expected in MUTATIONS:
        value, hook, _ = build()
        outcome(value, object_hook=hook)
    for args, kwargs in ARGUMENT_FAILURES:
        with pytest.raises(TypeError):
            dumps(*args, **kwargs)


def growth_over_rounds(measure, run=encode_everything, rounds=20):
    """How much measure() grew over rounds of run(), after warming up; cycles collected."""
    run()
    gc.collect()
    start = measure()
    for _ in range(rounds):
        run()
    gc.collect()
    return measure() - start


def traced_growth(run, rounds):
    run()
    tracemalloc.start()
    try:
        return growth_over_rounds(lambda: tracemalloc.get_traced_memory()[0], run, rounds)
    finally:
        tracemalloc.stop()


def test_repeated_encoding_leaks_no_memory():
    # One leaked buffer or object per failing call would add kilobytes over the rounds.
    assert traced_growth(encode_everything, 20) < 4096


def test_repeated_encoding_leaks_no_blocks():
    assert growth_over_rounds(sys.getallocatedblocks) < 50


def test_stopped_endless_nesting_leaks_no_memory():
    # The stacks and the output of a run stopped at the depth limit are megabytes.
    assert traced_growth(lambda: outcome(self_list(), check_circular=False), 3) < 65_536
