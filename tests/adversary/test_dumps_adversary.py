"""dumps with the adversary at every point where it may run Python code.

Each case is a container of every kind, a value for the hook at one position among plain and other
items, a kind of result for the hook, cycles checked or not; the adversary changes the world at
every point (and may raise where the point may fail), and the hook may first take its value out of
its container, so that the encoder holds the last reference to it. Every output is checked against
the items the containers ever held (world.py); every failure is one that Python's own iteration
gives, the cycle error, or the very exception that the adversary or the hook raised.
"""

import random

import pytest
import tarvix
from world import (
    CONTAINER_KINDS,
    CYCLE,
    KEYS_CHANGED,
    ROUNDS,
    SIZE_CHANGED,
    Adversary,
    Installed,
    Unsupported,
    World,
    case_seed,
    note_running,
)

pytestmark = pytest.mark.skipif(
    not hasattr(tarvix, "_adversary"), reason="needs the adversary build of the module (make test-adversary)"
)

class HookError(Exception):
    pass


def hook_result(world, rng, kind, hooked, calls):
    """What the hook returns for `hooked`, of the given kind."""
    if kind == "hooked again" and calls <= 3:
        return world.container("list", 1, lambda owner, i: Unsupported(owner))
    if kind == "its own container" and world.check_circular and hooked.owner in world.containers:
        return world.containers[hooked.owner]
    if kind == "raises":
        raise HookError("the hook's own")
    if kind == "unsupported":
        return hooked
    makers = {
        "list": lambda: world.plain_container("list"),
        "first not plain": lambda: world.container("list", 2, lambda owner, i: world.leaf(owner, plain=i != 0)),
        "list in list": lambda: world.container("list", 1, lambda owner, i: world.plain_container("list")),
        "dict in list": lambda: world.container("list", 1, lambda owner, i: world.plain_container("dict")),
        "dict": lambda: world.plain_container("dict"),
        "OrderedDict": lambda: world.plain_container("OrderedDict"),
        "tuple": lambda: world.plain_container("tuple"),
        "long list": lambda: world.plain_container("list", 40),
        "empty list": lambda: world.container("list", 0, None),
        "empty dict": lambda: world.container("dict", 0, None),
        "scalar": lambda: world.hook_leaf(),
        "item": lambda: world.leaf(hooked.owner, plain=rng.random() < 0.5),
    }
    return makers.get(kind, makers["list"])()


def take_out(world, rng, hooked):
    """Takes the hooked value out of its container (if a list or dict still holds it), so that the
    encoder's reference is the last; a dict keeps its size where it can."""
    container = world.containers.get(hooked.owner)
    if isinstance(container, list):
        for index, item in enumerate(container):
            if item is hooked:
                if rng.random() < 0.5:
                    del container[index]
                else:
                    container[index] = world.leaf(hooked.owner)
                return
    elif isinstance(container, dict):
        for key, item in list(container.items()):
            if item is hooked:
                container[key] = world.leaf(hooked.owner)
                if rng.random() < 0.3:
                    del container[key]
                return


HOOK_RESULTS = ["list", "first not plain", "list in list", "dict in list", "dict", "OrderedDict", "tuple",
                "long list", "empty list", "empty dict", "scalar", "item", "its own container",
                "hooked again", "unsupported", "raises"]
PLACES = [(1, 0), (2, 0), (2, 1), (3, 1), (3, 2)] + [
    (length, position) for length in (31, 32, 33, 257) for position in sorted({0, 1, length // 2, length - 1})
]


def run_case(kind, result_kind, check_circular, length, position, seed):
    rng = random.Random(seed)
    world = World(rng, check_circular)

    def item(owner, index):
        if index == position:
            if rng.random() < 0.25:
                # A container inside, with the hook's value somewhere in it.
                inner_position = rng.randrange(3)
                return world.container(rng.choice(CONTAINER_KINDS), 3,
                                       lambda inner, i: Unsupported(inner) if i == inner_position else world.leaf(inner))
            return Unsupported(owner)
        return world.leaf(owner, plain=rng.random() < 0.85)

    root = world.container(kind, length, item)
    adversary = Adversary(world, rng, raise_chance=rng.choice([0, 0, 0.02, 0.2]))
    calls = 0
    hook_raised = []

    def hook(hooked):
        nonlocal calls
        calls += 1
        if rng.random() < 0.5:
            take_out(world, rng, hooked)
        if rng.random() < 0.3:
            world.change()
        try:
            return hook_result(world, rng, result_kind, hooked, calls)
        except HookError as error:
            hook_raised.append(error)
            raise

    with Installed(adversary) as installed:
        try:
            output = tarvix.dumps(root, object_hook=hook, check_circular=check_circular)
        except BaseException as error:  # noqa: BLE001 - every failure is checked
            if adversary.raised is not None:
                assert error is adversary.raised, f"the adversary's exception replaced: {error!r}"
            elif hook_raised:
                assert error is hook_raised[0], f"the hook's exception replaced: {error!r}"
            elif result_kind == "unsupported" and str(error).startswith("cannot serialize type as JSON: "):
                assert type(error) is ValueError, repr(error)
            else:
                allowed = {SIZE_CHANGED, KEYS_CHANGED} | ({CYCLE} if check_circular else set())
                assert type(error) in (RuntimeError, ValueError) and error.args[0] in allowed, repr(error)
            outcome = "failed"
        else:
            assert adversary.raised is None and not hook_raised, "a raised exception was lost"
            world.check_output(output)
            outcome = "written"
    assert not installed.unraisable, installed.unraisable
    return outcome, adversary.points


@pytest.mark.parametrize("result_kind", HOOK_RESULTS)
@pytest.mark.parametrize("kind", CONTAINER_KINDS)
def test_dumps_against_the_adversary(kind, result_kind):
    outcomes = set()
    for check_circular in (True, False):
        for length, position in PLACES:
            for round_number in range(ROUNDS):
                seed = case_seed(kind, result_kind, check_circular, length, position, round_number)
                case = f"run_case({kind!r}, {result_kind!r}, {check_circular}, {length}, {position}, {seed})"
                note_running(case)
                try:
                    outcome, _ = run_case(kind, result_kind, check_circular, length, position, seed)
                except AssertionError as failure:
                    raise AssertionError(f"{case}: {failure}") from failure
                outcomes.add(outcome)
    assert "written" in outcomes or result_kind in ("raises", "its own container", "unsupported")
