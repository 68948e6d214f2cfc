"""Concurrent and re-entrant use: threads sharing documents and values, other threads and
finalizers changing the containers being encoded, hooks that call loads and dumps themselves.

A container changed while dumps writes it gives one of the specified outcomes: valid output, or a
RuntimeError "dictionary changed size during iteration" / "dictionary keys changed during
iteration"; never a crash. With the GIL, another thread only runs while a hook (or other Python
code that the encoder triggers, such as a finalizer) runs; the tests that need threads to run
truly at once skip unless the interpreter is free-threaded with the GIL disabled.
"""

import collections
import collections.abc
import contextlib
import functools
import functools
import gc
import itertools
import json
import random
import sys
import sysconfig
import threading
import time

import pytest

import tarvix
from helpers_decode import assert_same_value
from threads_support import run_threads

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

CHANGED_SIZE = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"

free_threaded_only = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED") or getattr(sys, "_is_gil_enabled", lambda: True)(),
    reason="needs a free-threaded interpreter with the GIL disabled: with the GIL no other thread "
    "runs while dumps reads a container, except during hooks (covered by the tests that run here)",
)


class Unsupported:
    """A value without a JSON form, so that dumps hands it to the hook."""


# The outcome of each kind of change that a hook makes to the list or dict being written is tested
# case by case in test_dumps_robustness.py; here the changes come from finalizers, threads and
# re-entrant calls.


def test_finalizer_run_by_the_encoder_changes_the_dict():
    """The hook's result is released inside dumps; its finalizer empties the dict being written."""
    d = {"a": Unsupported(), "b": 1}

    class Clearing(int):
        def __del__(self):
            d.clear()

    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        dumps(d, object_hook=lambda value: Clearing(7))


# The interpreter writes the digits of an integer beyond 64 bits with a loop that checks for
# signals, and that check also runs a pending garbage collection: signal handlers and finalizers
# run in the middle of the conversion, with no hook involved. Here the collection is made due by
# a container allocated just before the call (with the collector's threshold at one), which no
# check for signals comes between, and the finalizer of a garbage cycle changes the container
# whose integer is being written. It then allocates integers of the same size, which take the
# memory of an integer freed too early.
LARGE_DIGITS = "7" * 1000


def large_integer():
    """A new integer beyond 64 bits that nothing else references."""
    return int(LARGE_DIGITS)


class Finalizing:
    """A garbage cycle whose finalizer runs the change at the next collection."""

    def __init__(self, change, log):
        self.cycle, self.change, self.log = self, change, log

    def __del__(self):
        self.change()
        self.log.extend(int("3" * len(LARGE_DIGITS)) + i for i in range(100))


def list_item_dropped():
    holder = [large_integer()]
    return holder, holder.clear, b"[" + LARGE_DIGITS.encode() + b"]"


def dict_value_replaced():
    d = {"k": large_integer()}
    return d, lambda: d.__setitem__("k", 0), b'{"k":' + LARGE_DIGITS.encode() + b"}"


def dict_cleared_before_its_last_entry():
    d = {"k": large_integer(), "j": 1}
    return d, d.clear, (RuntimeError, CHANGED_SIZE)


def dict_grown_at_its_last_entry():
    d = {"k": large_integer()}
    return d, lambda: d.__setitem__("new", 1), (RuntimeError, CHANGED_SIZE)


def open_list_refilled():
    # The outer list is open and holds only a number by the time the inner one leads back to it.
    outer = [None]
    outer[0] = [large_integer(), outer]
    return outer, lambda: outer.__setitem__(slice(None), [1]), (ValueError, "cycle detected")


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the free-threaded build collects garbage at other moments, and its encoder owns every "
    "item it reads",
)
@pytest.mark.parametrize("scenario", [
    list_item_dropped,
    dict_value_replaced,
    dict_cleared_before_its_last_entry,
    dict_grown_at_its_last_entry,
    open_list_refilled,
])
def test_finalizer_run_while_a_large_integer_is_written(scenario):
    value, change, expected = scenario()
    log = []
    gc.collect()
    threshold = gc.get_threshold()
    Finalizing(change, log)
    gc.set_threshold(1)
    try:
        result = dumps([value][0])
    except (RuntimeError, ValueError) as error:
        result = (type(error), str(error))
    finally:
        gc.set_threshold(*threshold)
    assert log, "the finalizer did not run"
    assert result == expected


def test_loads_hook_keeps_changes_and_references():
    kept = []

    def hook(d):
        d["seen"] = len(kept)
        kept.append(d)
        return d

    result = loads('[{"a": {"b": {}}}, {}]', object_hook=hook)
    assert result == [{"a": {"b": {"seen": 0}, "seen": 1}, "seen": 2}, {"seen": 3}]
    assert [id(d) for d in kept] == [id(result[0]["a"]["b"]), id(result[0]["a"]), id(result[0]), id(result[1])]


def test_loads_hook_calls_loads_and_dumps():
    def hook(d):
        return loads(dumps({"wrapped": d, "again": loads(b'[1, {"x": null}]')}))

    assert loads('{"a": {"b": 2}}', object_hook=hook) == {
        "wrapped": {"a": {"wrapped": {"b": 2}, "again": [1, {"x": None}]}},
        "again": [1, {"x": None}],
    }


def test_dumps_hook_calls_loads_and_dumps():
    def hook(value):
        return [loads(dumps({"inner": [1, 2]})), Fragment(dumps([value.__class__.__name__]))]

    assert dumps({"k": Unsupported()}, object_hook=hook) == b'{"k":[{"inner":[1,2]},["Unsupported"]]}'


@pytest.fixture
def python_depth_limit():
    """A recursion limit a hundred Python frames beyond the current depth, so that a hook that
    re-enters without end is stopped by the count of Python frames. The interpreter also stops it
    by the C stack, but kills the process instead where one re-entry takes more C stack than its
    safety margin (16 KB): the sanitizer builds' encoder frame alone takes 20 KB; the release
    build's, about 1."""
    limit = sys.getrecursionlimit()
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    sys.setrecursionlimit(depth + 100)
    yield
    sys.setrecursionlimit(limit)


def test_dumps_hook_reentering_without_end_fails_cleanly(python_depth_limit):
    def hook(value):
        return dumps(value, object_hook=hook)

    with pytest.raises(RecursionError):
        dumps(Unsupported(), object_hook=hook)


def test_loads_hook_reentering_without_end_fails_cleanly(python_depth_limit):
    def hook(d):
        return loads('{"again": {}}', object_hook=hook)

    with pytest.raises(RecursionError) as info:
        loads("{}", object_hook=hook)
    assert info.value.__notes__[0].startswith("at input location ")


DOCUMENT = json.dumps({
    "list": list(range(50)),
    "text": "caf\u00e9 \U0001f600 " * 20,
    "nested": [{"k": [1.5, -0.0, None, True]} for _ in range(20)],
    "big": 2**100,
})
VALUE = json.loads(DOCUMENT)
ENCODED = dumps(VALUE)


def test_threads_share_documents_values_and_fragments(fast_switching):
    fragment = Fragment(ENCODED)
    document_bytes = DOCUMENT.encode()

    def worker():
        for _ in range(200):
            assert_same_value(loads(DOCUMENT), VALUE)
            assert_same_value(loads(document_bytes, object_hook=lambda d: d), VALUE)
            assert dumps(VALUE) == ENCODED
            assert dumps([fragment]) == b"[" + ENCODED + b"]"

    run_threads(*[worker] * 4)


def make_shared():
    return {
        "items": [Unsupported(), 1, "x", [2, 3], {"k": Unsupported()}],
        "map": {"a": Unsupported(), "b": [Unsupported(), 1], "c": {"d": Unsupported()}},
    }


def mutator(shared, stop, seed):
    """Changes the lists and dicts of `shared` in random ways until `stop` is set."""
    rng = random.Random(seed)
    items, mapping = shared["items"], shared["map"]
    while not stop.is_set():
        choice = rng.randrange(8)
        # Another mutator may empty a container between a length check and its use.
        with contextlib.suppress(IndexError, RuntimeError):
            if choice == 0:
                items.append(rng.choice([Unsupported(), 7, [8, Unsupported()], {"n": 1}]))
            elif choice == 1:
                items.pop(rng.randrange(len(items) or 1))
            elif choice == 2:
                mapping[rng.choice("abcdefgh")] = rng.choice([Unsupported(), 1, [2], {"x": Unsupported()}])
            elif choice == 3:
                mapping.pop(rng.choice("abcdefgh"), None)
            elif choice == 4:
                items[rng.randrange(len(items) or 1)] = rng.choice([None, mapping, "s"])
            elif choice == 5 and len(items) > 40:
                items.clear()
            elif choice == 6 and len(mapping) > 6:
                mapping.clear()
            elif choice == 7:
                for value in list(mapping.values()):
                    if type(value) is dict:
                        value[rng.choice("xyz")] = rng.random()


def checked_encode(value, hook, outcomes, cycles_possible=False):
    """dumps(value), which must give JSON text or one of the specified RuntimeErrors."""
    try:
        encoded = dumps(value, object_hook=hook)
    except RuntimeError as error:
        assert str(error) in (CHANGED_SIZE, KEYS_CHANGED), error
        outcomes.append(str(error))
    except ValueError as error:
        # a mutator may put a container inside itself
        assert cycles_possible and str(error) == "cycle detected", error
        outcomes.append(str(error))
    else:
        json.loads(encoded)
        outcomes.append("ok")


def encoding_thread(value, rounds, outcomes, stop, started=None):
    """A thread's work: dumps(value) `rounds` times through checked_encode (once `started` lets it,
    when given), then `stop` set for the threads that change the value."""

    def encode():
        if started is not None:
            started.wait()
        try:
            for _ in range(rounds):
                checked_encode(value, None, outcomes)
        finally:
            stop.set()

    return encode


def test_encoding_while_threads_change_the_containers(fast_switching):
    shared = make_shared()
    stop = threading.Event()
    outcomes = []

    def yielding_hook(value):
        # Python code inside dumps: with the GIL, the point at which other threads run
        time.sleep(0)
        return [len(shared["items"]), sum(1 for _ in shared["map"])]

    def encoder():
        try:
            for _ in range(1000):
                checked_encode(shared, yielding_hook, outcomes, cycles_possible=True)
                checked_encode(loads(dumps(VALUE)), None, outcomes)
        finally:
            stop.set()

    run_threads(encoder, encoder, lambda: mutator(shared, stop, 1), lambda: mutator(shared, stop, 2))
    assert "ok" in outcomes


def test_decoding_in_threads_while_hooks_encode_shared_changing_values(fast_switching):
    shared = make_shared()
    stop = threading.Event()
    outcomes = []

    def hook(d):
        checked_encode(shared, lambda value: time.sleep(0), outcomes, cycles_possible=True)
        return d

    def decoder():
        try:
            for _ in range(100):
                assert_same_value(loads(DOCUMENT, object_hook=hook), VALUE)
        finally:
            stop.set()

    run_threads(decoder, decoder, lambda: mutator(shared, stop, 3))
    assert "ok" in outcomes


@free_threaded_only
def test_free_threaded_encoding_while_threads_change_the_containers():
    shared = make_shared()
    stop = threading.Event()
    outcomes = []

    def encoder():
        try:
            for _ in range(2000):
                checked_encode(shared, lambda value: None, outcomes, cycles_possible=True)
        finally:
            stop.set()

    run_threads(encoder, encoder, lambda: mutator(shared, stop, 4), lambda: mutator(shared, stop, 5))
    assert "ok" in outcomes


@free_threaded_only
def test_free_threaded_first_utf8_conversion_of_a_shared_str():
    """Many threads ask at once for the UTF-8 form of one str, which the interpreter makes on the
    first request and caches."""
    for round_number in range(50):
        text = "[" + ",".join(f'"\u00e9{round_number}-{i}"' for i in range(200)) + "]"
        results = []
        run_threads(*[lambda: results.append(loads(text))] * 8)
        assert all(result == results[0] for result in results)


@free_threaded_only
def test_free_threaded_open_containers_refilled_by_another_thread():
    """Other threads empty containers while they are open and fill them with plain values. The inner
    containers lead back to the outer ones, so writing "in" means that an outer container was
    written inside itself: each is either written from values it held, or a cycle."""
    looped_list, looped_dict = [], {}
    inner_list, inner_dict = ["in", looped_list], {"in": looped_dict}
    stop = threading.Event()
    # The encoder's calls are short: it must not be done before the changers run.
    started = threading.Barrier(3)
    outcomes = []

    def encoder():
        started.wait()
        try:
            for _ in range(20000):
                for value in (looped_list, looped_dict, [looped_dict, looped_list]):
                    try:
                        encoded = dumps(value)
                    except (RuntimeError, ValueError) as error:
                        assert str(error) in (CHANGED_SIZE, KEYS_CHANGED, "cycle detected"), error
                        outcomes.append(str(error))
                    else:
                        assert b'"in"' not in encoded, encoded
                        json.loads(encoded)
                        outcomes.append("ok")
        finally:
            stop.set()

    def changer(seed):
        rng = random.Random(seed)
        started.wait()
        while not stop.is_set():
            if rng.random() < 0.5:
                looped_list[:] = [inner_list, "tail"] if rng.random() < 0.5 else range(rng.randrange(40))
            else:
                plain = {f"k{i}": i for i in range(rng.randrange(40))}
                looped_dict.clear()
                looped_dict.update({"a": inner_dict, "b": 0} if rng.random() < 0.5 else plain)

    run_threads(encoder, lambda: changer(1), lambda: changer(2))
    assert "ok" in outcomes and "cycle detected" in outcomes


@free_threaded_only
def test_free_threaded_small_plain_containers_changed_while_written():
    """Small containers of plain values are written in one pass under their lock, and empty ones
    as plain values: other threads fill, empty and replace them all the while."""
    lists = [[1, "a", None] for _ in range(4)]
    dicts = [{"k": 1, "v": 2.5} for _ in range(4)]
    shared = {"lists": lists, "dicts": dicts, "empty": [[], {}]}
    stop = threading.Event()
    outcomes = []

    def changer(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            target = rng.choice(lists + shared["empty"][:1])
            mapping = rng.choice(dicts + shared["empty"][1:])
            # The other changer may empty a container, or change a dict while this one looks at it.
            with contextlib.suppress(IndexError, RuntimeError):
                if rng.random() < 0.5:
                    target.append(rng.choice([7, "s", 0.5, [], {}]))
                    mapping[rng.choice("abcdefghijklmnopqrstuvwxyz0123456789")] = rng.choice([1, "t", None])
                else:
                    target.pop() if len(target) < 40 else target.clear()
                    mapping.clear() if len(mapping) > 36 else mapping.pop(next(iter(mapping), None), None)

    encoder = encoding_thread(shared, 3000, outcomes, stop)
    run_threads(encoder, encoder, lambda: changer(1), lambda: changer(2))
    assert "ok" in outcomes


@free_threaded_only
def test_free_threaded_long_containers_changed_while_written():
    """Long containers are written in blocks of plain items under their lock, with the items after
    one that is not plain read ahead: other threads grow, shrink and refill them meanwhile."""
    plain = list(range(300))
    lists = [list(plain) for _ in range(2)]
    dicts = [{f"k{i}": i for i in range(300)} for _ in range(2)]
    shared = [lists, dicts, [lists[0], dicts[1]]]
    started = threading.Barrier(3)
    stop = threading.Event()
    outcomes = []

    def changer(seed):
        rng = random.Random(seed)
        started.wait()
        while not stop.is_set():
            target, mapping = rng.choice(lists), rng.choice(dicts)
            with contextlib.suppress(IndexError, RuntimeError, KeyError):
                choice = rng.randrange(4)
                if choice == 0:
                    target[rng.randrange(len(target) or 1)] = rng.choice([[1, 2], {"x": 1}, "s", 2**70])
                elif choice == 1:
                    target[:] = plain[: rng.randrange(300)]
                elif choice == 2:
                    mapping[f"k{rng.randrange(300)}"] = rng.choice([[3], "t", None])
                else:
                    mapping.pop(f"k{rng.randrange(300)}", None)
                    mapping[f"n{rng.randrange(300)}"] = 0

    run_threads(encoding_thread(shared, 400, outcomes, stop, started), lambda: changer(1), lambda: changer(2))
    assert "ok" in outcomes


class HeldLock:
    """Another thread holds a list's or dict's lock: list.extend and dict.update hold it while the
    iterable they were given runs, and this one spins (a thread that spins keeps its locks; one
    that waits gives them up) after yielding `fed`, until released or `seconds` have passed."""

    def __init__(self, container, fed=(), seconds=30.0, change=lambda: None):
        self.released = False
        self.holding = threading.Event()
        # dict's own update, which an OrderedDict's does not call.
        grow = container.extend if isinstance(container, list) else functools.partial(dict.update, container)

        def spinning():
            yield from fed
            change()
            self.holding.set()
            deadline = time.monotonic() + seconds
            while not self.released and time.monotonic() < deadline:
                pass

        self.thread = threading.Thread(target=grow, args=(spinning(),))

    def __enter__(self):
        self.thread.start()
        assert self.holding.wait(10)
        return self

    def __exit__(self, *exc_info):
        self.released = True
        self.thread.join()

    @property
    def still_held(self):
        return self.thread.is_alive() and not self.released


LOCKED_LIST_ITEMS = [
    # (name, items): the flat pass of a small list, blocks of plain items, items that are not plain
    # among them (handed over one at a time), and a list that its holder grows meanwhile.
    ("small", [1, "a", 2.5]),
    ("plain", [*range(-300, 300), *("s%d" % i for i in range(300)), None, True, 1.5e300, "\u00e9\n"]),
    ("mixed", [[i, {"k": i}, (i,), "x" * i, 2**70 + i] for i in range(100)]),
]


@free_threaded_only
@pytest.mark.parametrize(("name", "items"), LOCKED_LIST_ITEMS, ids=[case[0] for case in LOCKED_LIST_ITEMS])
@pytest.mark.parametrize("fed", [(), (7, "fed", [8])], ids=["still", "grown"])
def test_free_threaded_list_whose_lock_another_thread_holds(name, items, fed):
    """A list locked elsewhere is read without its lock, and written as it was when opened: items
    that its holder adds before the write are in it, nested or at the top."""
    target = list(items)
    snapshot = json.loads(json.dumps([*items, *fed]))
    with HeldLock(target, fed) as held:
        for value, expected in ((target, snapshot), ([target, {"t": target}], [snapshot, {"t": snapshot}]),
                                ((target,), [snapshot])):
            assert loads(dumps(value)) == expected
        assert held.still_held
    assert target == [*items, *fed]


@free_threaded_only
@pytest.mark.parametrize("size", [1, 3, 40, 300])
def test_free_threaded_dict_whose_lock_another_thread_holds(size):
    """A dict locked elsewhere is waited for, then read in runs of entries written outside its
    lock: the output is the dict's, whether or not its holder changed it first."""
    entries = {f"k{i}": [i] if i % 7 == 0 else i for i in range(size)}
    for fed, outcome in (((), "same"), ((("new", 1),), "changed")):
        target = dict(entries)
        results = []
        with HeldLock(target, fed, seconds=0.3):
            # Opened before the holder is done: the encode waits for the lock, and meanwhile the
            # holder has added its entry, or not.
            results.append(dumps({"d": target, "also": [target]}))
        expected = {**entries, **dict(fed)}
        assert json.loads(results[0]) == {"d": expected, "also": [expected]}, outcome


@free_threaded_only
def test_free_threaded_ordered_dict_reordered_by_the_holder_of_its_lock():
    """An OrderedDict read as its table, whose lock another thread holds at its next read, is
    waited for, and its order is checked then: the holder moved a key meanwhile."""
    od = collections.OrderedDict((f"k{i}", i) for i in range(40))
    od["hooked"] = Unsupported()
    # Fewer after it than a run: the read that waits for the lock is the last.
    od.update((f"z{i}", i) for i in range(5))
    with contextlib.ExitStack() as holders:

        def hook(value):
            holders.enter_context(HeldLock(od, seconds=0.3, change=lambda: od.move_to_end("k0")))
            return 1

        with pytest.raises(RuntimeError, match=KEYS_CHANGED):
            dumps(od, object_hook=hook)
    assert next(reversed(od)) == "k0"


def encode_while_changed(shared, rounds, errors, check_output, *changes):
    """Two threads encode SHARED ROUNDS times each while one thread a change runs each of CHANGES
    over and over: every encode raises a RuntimeError whose text is among ERRORS or gives an output
    that CHECK_OUTPUT accepts, and one output at least is given."""
    started = threading.Barrier(2 + len(changes))
    stop = threading.Event()
    outcomes = []

    def encoder():
        started.wait()
        try:
            for _ in range(rounds):
                try:
                    encoded = dumps(shared)
                except RuntimeError as error:
                    assert str(error) in errors, error
                    outcomes.append("changed")
                else:
                    check_output(encoded)
                    outcomes.append("ok")
        finally:
            stop.set()

    def changer(change):
        started.wait()
        while not stop.is_set():
            change()

    run_threads(encoder, encoder, *(functools.partial(changer, change) for change in changes))
    assert "ok" in outcomes


@free_threaded_only
def test_free_threaded_ordered_dict_changed_by_its_own_methods():
    """Other threads take the first entries out of OrderedDicts and add new ones, with nothing but
    the OrderedDict's own methods, while dumps opens and writes them: the first key that an
    OrderedDict's iterator takes when it is made must not be freed under it."""
    shared = [collections.OrderedDict((f"k{i}", i) for i in range(4)) for _ in range(2)]

    def changer(seed):
        counts = itertools.count(1)

        def change():
            count = next(counts)
            ordered = shared[(count - 1) % 2]
            with contextlib.suppress(KeyError):
                ordered.popitem(last=False)
            # Keys made anew each time, so that a key taken out is freed at once.
            ordered[f"n{seed}-{count}"] = count

        return change

    def check_output(encoded):
        assert all(isinstance(d, dict) for d in json.loads(encoded))

    encode_while_changed(shared, 100_000, (CHANGED_SIZE, KEYS_CHANGED), check_output, changer(1), changer(2))


@free_threaded_only
@pytest.mark.parametrize("size", [4, 40])
def test_free_threaded_ordered_dict_reordered_while_written(size):
    """Other threads move an OrderedDict's first key to its end while dumps writes it, as its table
    when its order is the table's at its opening: each output is in one of the orders it had (a
    rotation of its keys), or dumps tells that its keys changed, and the reads of its order race
    with no change of it (make test-tsan)."""
    keys = [f"k{i}" for i in range(size)]
    shared = [collections.OrderedDict((key, [i] if i % 2 else i) for i, key in enumerate(keys)) for _ in range(2)]
    rotations = {tuple(keys[i:] + keys[:i]) for i in range(size)}

    def check_output(encoded):
        for written in json.loads(encoded, object_pairs_hook=lambda pairs: pairs):
            assert tuple(key for key, _ in written) in rotations, written

    def mover(ordered):
        return lambda: ordered.move_to_end(next(iter(ordered)))

    encode_while_changed(shared, 20_000, (KEYS_CHANGED,), check_output, mover(shared[0]), mover(shared[1]))


@free_threaded_only
def test_free_threaded_type_flags_changed_while_instances_are_written():
    """Other threads change the flags of the types of values and keys being written (an abstract
    method set and removed, a registration with an ABC): the interpreter stores them atomically,
    and the encoder's reads of them must be atomic too (ThreadSanitizer tells, make test-tsan)."""

    class Text(str):
        pass

    class Number(int):
        pass

    class Items(list):
        pass

    value = [{Text("k"): Number(5), Number(7): Items([Text("v")])} for _ in range(50)]
    expected = json.dumps(value, separators=(",", ":")).encode()
    stop = threading.Event()

    def encoder():
        try:
            for _ in range(3000):
                assert dumps(value) == expected
        finally:
            stop.set()

    def changer():
        while not stop.is_set():
            for kind in (Text, Number, Items):
                kind.__abstractmethods__ = frozenset({"anything"})
                del kind.__abstractmethods__
            collections.abc.Sequence.register(Items)

    run_threads(encoder, encoder, changer)
