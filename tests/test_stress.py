"""Threads at once: encoders of one shared list and one shared dict while other threads change
them, decodes beside encodes, and hooks that call loads and dumps, from several threads.

On a free-threaded interpreter with the GIL disabled the threads truly run at once; with the GIL
they interleave at the interpreter's switch points. Each run is bounded in time. Every encode
must give valid JSON whose items and members are values the containers really held, no more of
them than the containers ever held, or fail with one of the two RuntimeErrors of a dict that
changes while it is written. Afterwards every value has the reference count it had before, so
no reference was kept or released once too often.
"""

import functools
import json
import random
import time

from dumps_support import refcounts
from threads_support import run_threads
from tarvix import Fragment, dumps, loads

CHANGED_SIZE = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"
SECONDS = 1.5  # per test; the runs stop at this deadline, whatever they have done by then

# Leaves of the shared containers: heap objects (not the interpreter's immortal small ints or
# interned literals), so that a reference released once too often, or kept, shows in their counts.
INTEGERS = [10**9 + i for i in range(40)]
TEXTS = [f"text-{i}-\u00e9" + "x" * i for i in range(40)]
KEYS = [f"key-{i}" for i in range(24)]
LEAVES = INTEGERS + TEXTS
ENCODED_LEAVES = {json.dumps(leaf, ensure_ascii=False) for leaf in LEAVES}
MAX_LIST = 64


class Unsupported:
    """A value without a JSON form, handed to the hook."""


def run_for(seconds, *workers):
    """Runs each worker(deadline) in a thread of its own; re-raises the first failure."""
    deadline = time.monotonic() + seconds
    run_threads(*[functools.partial(worker, deadline) for worker in workers])


def mutate_list(shared_list, deadline, seed):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        choice = rng.randrange(6)
        try:
            if choice == 0 and len(shared_list) < MAX_LIST:
                shared_list.append(rng.choice(LEAVES))
            elif choice == 1:
                shared_list.pop()
            elif choice == 2:
                shared_list[rng.randrange(len(shared_list))] = rng.choice(LEAVES)
            elif choice == 3 and rng.random() < 0.05:
                shared_list.clear()
            elif choice == 4:
                shared_list.insert(0, rng.choice(LEAVES))
                if len(shared_list) > MAX_LIST:
                    del shared_list[-1]
            elif choice == 5:
                shared_list[:] = rng.sample(LEAVES, rng.randrange(MAX_LIST // 2))
        except (IndexError, ValueError):
            pass  # another thread emptied it between the length and the change


def mutate_dict(shared_dict, deadline, seed):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        choice = rng.randrange(5)
        key = rng.choice(KEYS)
        if choice == 0:
            shared_dict[key] = rng.choice(LEAVES)
        elif choice == 1:
            shared_dict.pop(key, None)
        elif choice == 2 and rng.random() < 0.05:
            shared_dict.clear()
        elif choice == 3:
            shared_dict.update({k: rng.choice(LEAVES) for k in rng.sample(KEYS, 3)})
        elif choice == 4:
            # an entry replaced by another: the size stays, the keys change
            if shared_dict.pop(key, None) is not None:
                shared_dict[rng.choice(KEYS)] = rng.choice(LEAVES)


def check_encoded(encoded):
    """The encoded {"list": [...], "dict": {...}}: leaves the containers held, and no more items
    or members than they ever held."""
    value = json.loads(encoded)
    assert set(value) == {"list", "dict"}
    items = value["list"]
    assert len(items) <= MAX_LIST + 1
    for item in items:
        assert json.dumps(item, ensure_ascii=False) in ENCODED_LEAVES, item
    members = json.loads(encoded, object_pairs_hook=lambda pairs: pairs)[1][1]
    assert len(members) <= len(KEYS)
    for key, member in members:
        assert key in KEYS and json.dumps(member, ensure_ascii=False) in ENCODED_LEAVES, (key, member)


def encode_and_check(value, outcomes, **options):
    try:
        encoded = dumps(value, **options)
    except RuntimeError as error:
        assert str(error) in (CHANGED_SIZE, KEYS_CHANGED), error
        outcomes.append("changed")
    else:
        check_encoded(encoded)
        outcomes.append("ok")


def shared_containers():
    return list(LEAVES[::3]), {key: LEAVES[i] for i, key in enumerate(KEYS[::2])}


def test_encoders_of_shared_containers_that_other_threads_change(fast_switching):
    before = refcounts(*LEAVES, *KEYS)
    shared_list, shared_dict = shared_containers()
    value = {"list": shared_list, "dict": shared_dict}
    outcomes = []

    def encoder(deadline):
        while time.monotonic() < deadline:
            encode_and_check(value, outcomes)
            encode_and_check(value, outcomes, check_circular=False)

    run_for(SECONDS, encoder, encoder,
            lambda deadline: mutate_list(shared_list, deadline, 1),
            lambda deadline: mutate_dict(shared_dict, deadline, 2))
    assert "ok" in outcomes
    shared_list.clear()
    shared_dict.clear()
    assert refcounts(*LEAVES, *KEYS) == before


def test_decodes_beside_encodes_of_changing_containers(fast_switching):
    shared_list, shared_dict = shared_containers()
    value = {"list": shared_list, "dict": shared_dict}
    document = json.dumps({"leaves": LEAVES, "keys": {key: i for i, key in enumerate(KEYS)}, "nested": [[[1.5]]] * 20})
    expected = json.loads(document)
    fragment = Fragment(document.encode())
    outcomes = []

    def decoder(deadline):
        while time.monotonic() < deadline:
            assert loads(document) == expected
            assert loads(document.encode(), object_hook=lambda d: d) == expected
            assert dumps([fragment]) == b"[" + document.encode() + b"]"

    def encoder(deadline):
        while time.monotonic() < deadline:
            encode_and_check(value, outcomes)

    run_for(SECONDS, decoder, encoder, encoder,
            lambda deadline: mutate_list(shared_list, deadline, 3),
            lambda deadline: mutate_dict(shared_dict, deadline, 4))
    assert "ok" in outcomes


def test_hooks_that_call_loads_and_dumps_from_several_threads(fast_switching):
    shared_list, shared_dict = shared_containers()
    value = {"list": shared_list, "dict": shared_dict}
    outcomes = []

    def encode_hook(unsupported):
        # the hook encodes the shared containers itself and decodes what it made
        encode_and_check(value, outcomes)
        return loads(dumps({"inner": [len(shared_list)]}))

    def decode_hook(d):
        encode_and_check(value, outcomes)
        return d

    def encoder(deadline):
        while time.monotonic() < deadline:
            encoded = dumps([Unsupported(), {"k": Unsupported()}], object_hook=encode_hook)
            parsed = json.loads(encoded)
            assert [list(parsed[0]), list(parsed[1]["k"])] == [["inner"], ["inner"]]

    def decoder(deadline):
        while time.monotonic() < deadline:
            assert loads('[{"a": {"b": 1}}, {}]', object_hook=decode_hook) == [{"a": {"b": 1}}, {}]

    run_for(SECONDS, encoder, encoder, decoder,
            lambda deadline: mutate_list(shared_list, deadline, 5),
            lambda deadline: mutate_dict(shared_dict, deadline, 6))
    assert "ok" in outcomes


def test_hook_of_one_thread_changes_containers_another_thread_encodes(fast_switching):
    """Containers nested in each other and changed by hooks in other threads: lists inside the
    dict and the dict inside the list, so the change can come while either is open."""
    inner = [1, 2, 3]
    shared_dict = {"inner": inner, "n": 1}
    shared_list = [shared_dict, inner, Unsupported()]
    outcomes = []

    def changing_hook(unsupported):
        inner.append(len(inner))
        if len(inner) > 30:
            del inner[:20]
        shared_dict["n"] = shared_dict.get("n", 0) + 1
        shared_dict.pop("extra", None) if len(shared_dict) > 2 else shared_dict.setdefault("extra", 0)
        return None

    def encoder(deadline):
        while time.monotonic() < deadline:
            try:
                encoded = dumps(shared_list, object_hook=changing_hook)
            except RuntimeError as error:
                assert str(error) in (CHANGED_SIZE, KEYS_CHANGED), error
                outcomes.append("changed")
            else:
                parsed = json.loads(encoded)
                assert isinstance(parsed, list) and len(parsed) == 3 and parsed[2] is None
                outcomes.append("ok")

    run_for(SECONDS, encoder, encoder, encoder)
    assert "ok" in outcomes
