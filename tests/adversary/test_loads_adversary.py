"""loads with the adversary at every point where it may run Python code.

The decoder's own containers are private until they are complete, but the hook's results are not:
the adversary changes them (and everything else the world holds) at every point, and may raise
where the point may fail. Each dict the hook is given is checked against the document as the hook
is called, and the value returned against the document and the hook's results, which it must hold
by identity wherever the document had an object.
"""

import json
import random

import pytest
import tarvix
from world import ROUNDS, Adversary, Installed, Pairs, World, case_seed, note_running

pytestmark = pytest.mark.skipif(
    not hasattr(tarvix, "_adversary"), reason="needs the adversary build of the module (make test-adversary)"
)

class HookError(Exception):
    pass


def document(rng, depth=0):
    """JSON text of a random value: objects with repeated keys at times, integers beyond the ones
    the decoder makes itself, text with escapes."""
    roll = rng.random()
    if depth < 4 and roll < 0.45:
        members = []
        for i in range(rng.choice([0, 1, 2, 3, 8])):
            key = rng.choice(["a", "b", "k\\u00e9", f"m{i}"])
            members.append(f'"{key}":{document(rng, depth + 1)}')
        return "{" + ",".join(members) + "}"
    if depth < 4 and roll < 0.7:
        return "[" + ",".join(document(rng, depth + 1) for _ in range(rng.choice([0, 1, 2, 5, 40]))) + "]"
    return rng.choice(["1", "-7", "2.5e-3", str(10**45 + rng.randrange(1000)), "null", "true", '"t\\n"', '"\u4e2d"'])


def post_order(node, order):
    """The objects of a document in the order the decoder completes them, repeated keys' values too."""
    if isinstance(node, Pairs):
        for _, value in node:
            post_order(value, order)
        order.append(node)
    elif isinstance(node, list):
        for item in node:
            post_order(item, order)
    return order


class Replay:
    """The document's objects in completion order and what the hook returned for each."""

    def __init__(self, root):
        self.objects = post_order(root, [])
        self.index = {id(obj): i for i, obj in enumerate(self.objects)}
        self.returned = []

    def matches(self, value, expected):
        if isinstance(expected, Pairs):
            position = self.index[id(expected)]
            return position < len(self.returned) and value is self.returned[position]
        if isinstance(expected, list):
            return type(value) is list and len(value) == len(expected) and all(
                self.matches(v, e) for v, e in zip(value, expected))
        return type(value) is type(expected) and value == expected

    def dict_matches(self, given, expected):
        last = {}
        for key, value in expected:
            last[key] = value
        return type(given) is dict and list(given) == list(last) and all(
            self.matches(given[key], value) for key, value in last.items())


def run_case(kind, seed):
    rng = random.Random(seed)
    world = World(rng, check_circular=False)
    text = document(rng)
    expected_root = json.loads(text, object_pairs_hook=Pairs)
    replay = Replay(expected_root)
    adversary = Adversary(world, rng, raise_chance=rng.choice([0, 0.02, 0.2]))
    hook_raised = []

    def hook(given):
        position = len(replay.returned)
        assert replay.dict_matches(given, replay.objects[position]), (given, replay.objects[position])
        if rng.random() < 0.3:
            world.change()
        choice = kind if kind != "mixed" else rng.choice(["same", "kept", "new", "scalar", "world"])
        if choice == "raises" and rng.random() < 0.2:
            hook_raised.append(HookError("the hook's own"))
            raise hook_raised[0]
        if choice == "kept":
            # The world keeps the dict: the adversary may change it from now on.
            world.numbers += 1
            world.containers[world.numbers] = given
            result = given
        elif choice == "new":
            result = world.plain_container()
        elif choice == "scalar":
            result = world.hook_leaf()
        elif choice == "world" and world.containers:
            result = rng.choice(list(world.containers.values()))
        else:
            result = given
        replay.returned.append(result)
        return result

    with Installed(adversary) as installed:
        data = text.encode() if rng.random() < 0.5 else text
        try:
            value = tarvix.loads(data, object_hook=hook)
        except BaseException as error:  # noqa: BLE001 - every failure is checked
            if adversary.raised is not None:
                assert error is adversary.raised, f"the adversary's exception replaced: {error!r}"
            else:
                assert hook_raised and error is hook_raised[0], f"an unexpected failure: {error!r}"
        else:
            assert adversary.raised is None and not hook_raised, "a raised exception was lost"
            assert len(replay.returned) == len(replay.objects)
            assert replay.matches(value, expected_root)
    assert not installed.unraisable, installed.unraisable


@pytest.mark.parametrize("kind", ["same", "kept", "new", "scalar", "world", "raises", "mixed"])
def test_loads_against_the_adversary(kind):
    for round_number in range(100 * ROUNDS):
        seed = case_seed(kind, round_number)
        case = f"run_case({kind!r}, {seed})"
        note_running(case)
        try:
            run_case(kind, seed)
        except AssertionError as failure:
            raise AssertionError(f"{case}: {failure}") from failure
