"""The world of an adversary case: the containers it made, the items each has ever held, and the
adversary that changes them at every point where the module may run Python code.

Items are tagged with the number of the container that holds them and a serial number of their
own ("c3n17" as text, 3 * 10**6 + 17 as a number), and each container's record keeps the serial
numbers it has ever held, never the items: nothing here keeps an item alive, so an item that a
container drops is freed at once, and the sanitizer sees any later use of it. An output is right
when each of its arrays and objects holds items of one container only, each held by it at some
moment, no more of them than it ever held at once, and (with cycles checked) no container inside
itself.
"""

import collections
import gc
import json
import os
import re
import sys
import zlib

import tarvix

# More rounds, or other seeds, search further (TARVIX_ADVERSARY_ROUNDS, TARVIX_ADVERSARY_SEED).
ROUNDS = int(os.environ.get("TARVIX_ADVERSARY_ROUNDS", "2"))
BASE_SEED = int(os.environ.get("TARVIX_ADVERSARY_SEED", "2026"))

# The case that runs is written here first (make test-adversary names the file, and prints it when
# the process ends abruptly: a sanitizer's report ends it before pytest can tell which case failed).
CASE_FILE = os.environ.get("TARVIX_ADVERSARY_CASE_FILE")


def note_running(case):
    if CASE_FILE:
        with open(CASE_FILE, "w", encoding="utf-8") as file:
            file.write(case + "\n")


def case_seed(*parts):
    """A seed of its own for each case, the same in every run."""
    return zlib.crc32(repr((BASE_SEED, *parts)).encode())


SIZE_CHANGED = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"
CYCLE = "cycle detected"

# The points at which the module takes an exception of the adversary's as the failure of the call
# that the point stands for.
FAILING_POINTS = frozenset({"hook", "int text", "order next", "key lookup"})
POINTS = FAILING_POINTS | {"release", "section end", "type text", "dict made"}

NUMBER_BASE = 10**6
LARGE_BASE = 10**600  # beyond the integers the encoder writes itself


class TextSubclass(str):
    """Text that is no plain value: the encoder hands it to its driver."""


class IntSubclass(int):
    """A number that is no plain value."""


class FloatSubclass(float):
    pass


class ListSubclass(list):
    pass


class DictSubclass(dict):
    pass


class OrderedSubclass(collections.OrderedDict):
    pass


class TupleSubclass(tuple):
    pass


class Unsupported:
    """A value without a JSON form, for the hook; it knows only the number of its container."""

    def __init__(self, owner):
        self.owner = owner


# The exceptions the adversary raises: its own, and the kinds that a module could mistake for a
# report of its own (an OrderedDict's iterator raises RuntimeError and KeyError).
class AdversaryError(Exception):
    pass


class AdversaryKeyError(KeyError):
    pass


class AdversaryRuntimeError(RuntimeError):
    pass


RAISED_KINDS = [AdversaryError, AdversaryKeyError, AdversaryRuntimeError, KeyError, RuntimeError, RecursionError]

LIST_KINDS = {"list": list, "list subclass": ListSubclass}
TUPLE_KINDS = {"tuple": tuple, "tuple subclass": TupleSubclass}
DICT_KINDS = {
    "dict": dict,
    "dict subclass": DictSubclass,
    "OrderedDict": collections.OrderedDict,
    "OrderedDict subclass": OrderedSubclass,
    "defaultdict": lambda items: collections.defaultdict(list, items),
}
CONTAINER_KINDS = [*LIST_KINDS, *TUPLE_KINDS, *DICT_KINDS]

TAGGED_TEXT = re.compile(r"c(\d+)n(\d+)")
TAGGED_KEY = re.compile(r"c(\d+)k(\d+)")
HOOK_TEXT = re.compile(r"h(\d+)")


class Pairs(list):
    """An object of the output, its members in order, repeated keys and all."""


class World:
    def __init__(self, rng, check_circular):
        self.rng = rng
        self.check_circular = check_circular
        self.containers = {}  # number -> container, while the world keeps it
        self.held = collections.defaultdict(set)  # number -> serial numbers of items and keys ever held
        self.longest = collections.defaultdict(int)
        self.hook_serials = set()
        self.serial = 0
        self.numbers = 0

    def next_serial(self):
        self.serial += 1
        return self.serial

    # ---- items

    def leaf(self, owner, plain=True):
        """A new item for container `owner`, plain or not."""
        n = self.next_serial()
        self.held[owner].add(n)
        tagged = owner * NUMBER_BASE + n
        kind = self.rng.randrange(6 if plain else 5)
        if plain:
            return [f"c{owner}n{n}", tagged, tagged + 0.5, f"c{owner}n{n}\u00e9\u4e2d", None, True][kind]
        return [TextSubclass(f"c{owner}n{n}"), IntSubclass(tagged), LARGE_BASE + tagged,
                FloatSubclass(tagged + 0.5), TextSubclass(f"c{owner}n{n}\U0001f600")][kind]

    def key(self, owner):
        n = self.next_serial()
        self.held[owner].add(n)
        kind = self.rng.randrange(4)
        if kind == 0:
            return f"c{owner}k{n}"
        if kind == 1:
            return TextSubclass(f"c{owner}k{n}")
        # A key beyond the integers the encoder writes itself takes the interpreter's conversion.
        return owner * NUMBER_BASE + n + (LARGE_BASE if kind == 3 else 0)

    def hook_leaf(self):
        n = self.next_serial()
        self.hook_serials.add(n)
        return self.rng.choice([f"h{n}", TextSubclass(f"h{n}"), tarvix.Fragment(f'"h{n}"'.encode())])

    # ---- containers

    def container(self, kind, length, make_item):
        """A new container of `kind` with `length` items from make_item(owner, index), kept by the
        world under a new number."""
        self.numbers += 1
        number = self.numbers
        items = [make_item(number, i) for i in range(length)]
        if kind in LIST_KINDS:
            made = LIST_KINDS[kind](items)
        elif kind in TUPLE_KINDS:
            made = TUPLE_KINDS[kind](items)
        else:
            made = DICT_KINDS[kind]((self.key(number), item) for item in items)
        self.containers[number] = made
        self.note_length(number, made)
        return made

    def plain_container(self, kind=None, length=None):
        kind = kind or self.rng.choice(CONTAINER_KINDS)
        length = self.rng.choice([1, 2, 3]) if length is None else length
        return self.container(kind, length, lambda owner, i: self.leaf(owner, plain=self.rng.random() < 0.7))

    def note_length(self, number, container):
        self.longest[number] = max(self.longest[number], len(container))

    # ---- the changes Python code may make

    def change(self):
        """One change of the kind Python code run by the module may make to the world."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.05:
            gc.collect()
            return
        if roll < 0.1 and self.containers:
            # The world lets go of a container: what else holds it decides when it goes.
            del self.containers[rng.choice(list(self.containers))]
            return
        mutable = [n for n, c in self.containers.items() if not isinstance(c, tuple)]
        if not mutable:
            return
        number = rng.choice(mutable)
        target = self.containers[number]
        if isinstance(target, dict):
            self.change_dict(number, target)
        else:
            self.change_list(number, target)
        self.note_length(number, target)

    def new_member(self, number):
        """What a change puts in: a new item, a new container, or (with cycles checked) one of the
        world's containers, which may be one that is open."""
        roll = self.rng.random()
        if roll < 0.7:
            return self.leaf(number, plain=self.rng.random() < 0.8)
        if roll < 0.85 or not self.check_circular or not self.containers:
            return self.plain_container()
        return self.rng.choice(list(self.containers.values()))

    def change_list(self, number, target):
        rng = self.rng
        choice = rng.randrange(10)
        if choice == 0:
            target.clear()
            # Other objects take the memory that the items leave, as a later allocation would.
            filler = [TextSubclass("x" * 20) for _ in range(32)]
            filler.clear()
        elif choice == 1:
            list.append(target, self.new_member(number))
        elif choice == 2:
            list.extend(target, [self.leaf(number) for _ in range(rng.choice([1, 20, 300]))])
        elif choice == 3 and target:
            list.pop(target, rng.randrange(len(target)))
        elif choice == 4 and target:
            target[rng.randrange(len(target))] = self.new_member(number)
        elif choice == 5:
            list.insert(target, 0, self.new_member(number))
        elif choice == 6:
            target[:] = [self.leaf(number) for _ in range(rng.choice([0, 1, 3, 40]))]
        elif choice == 7:
            list.reverse(target)
        elif choice == 8 and target:
            del target[: rng.randrange(len(target) + 1)]
        else:
            target[:] = [self.new_member(number) for _ in range(len(target))]

    def change_dict(self, number, target):
        rng = self.rng
        keys = list(dict.keys(target))
        choice = rng.randrange(9)
        ordered = isinstance(target, collections.OrderedDict)
        if choice == 0:
            target.clear()
        elif choice == 1:
            target[self.key(number)] = self.new_member(number)
        elif choice == 2 and keys:
            del target[rng.choice(keys)]
        elif choice == 3 and keys:
            target[rng.choice(keys)] = self.new_member(number)
        elif choice == 4 and keys:
            # The same size, other keys.
            del target[rng.choice(keys)]
            target[self.key(number)] = self.new_member(number)
        elif choice == 5:
            target.update((self.key(number), self.leaf(number)) for _ in range(rng.choice([1, 20, 300])))
        elif choice == 6 and keys and ordered:
            target.move_to_end(rng.choice(keys), last=rng.random() < 0.5)
        elif choice == 7 and keys and ordered:
            target.popitem(last=rng.random() < 0.5)
        elif keys:
            target.pop(rng.choice(keys))

    # ---- the check of an output

    def check_output(self, output):
        document = json.loads(output, object_pairs_hook=Pairs)
        self.check_node(document, ())

    def owner_of_leaf(self, item):
        if isinstance(item, str):
            match = TAGGED_TEXT.match(item)
            if match is None:
                hook = HOOK_TEXT.fullmatch(item)
                assert hook and int(hook.group(1)) in self.hook_serials, f"an item never held: {item!r}"
                return None
            owner, serial = int(match.group(1)), int(match.group(2))
        elif isinstance(item, (bool, type(None))):
            return None
        else:
            tagged = item - LARGE_BASE if item > LARGE_BASE // 2 else int(item)
            owner, serial = divmod(tagged, NUMBER_BASE)
        assert serial in self.held[owner], f"an item container {owner} never held: {item!r}"
        return owner

    def owner_of_key(self, key):
        match = TAGGED_KEY.fullmatch(key)
        if match is not None:
            owner, serial = int(match.group(1)), int(match.group(2))
        else:
            assert key.isdigit(), f"a key never held: {key!r}"
            owner, serial = divmod(int(key) % LARGE_BASE, NUMBER_BASE)
        assert serial in self.held[owner], f"a key container {owner} never held: {key!r}"
        return owner

    def check_node(self, node, open_owners):
        if not isinstance(node, list):
            return
        owners = set()
        if isinstance(node, Pairs):
            owners.update(self.owner_of_key(key) for key, _ in node)
            members = [value for _, value in node]
        else:
            members = node
        owners.update(self.owner_of_leaf(m) for m in members if not isinstance(m, list))
        owners.discard(None)
        assert len(owners) <= 1, f"items of containers {sorted(owners)} written as one"
        if owners:
            (owner,) = owners
            assert len(node) <= self.longest[owner], f"more items than container {owner} ever held"
            if self.check_circular:
                assert owner not in open_owners, f"container {owner} written inside itself"
            open_owners = (*open_owners, owner)
        for member in members:
            self.check_node(member, open_owners)


class Adversary:
    """Called at every point: makes changes to the world, at most `budget` of them, and at a point
    that may fail, sometimes raises instead."""

    def __init__(self, world, rng, raise_chance):
        self.world = world
        self.rng = rng
        self.budget = rng.choice([1, 3, 8, 30])
        self.act_chance = rng.choice([0.1, 0.5, 1.0])
        self.raise_chance = raise_chance
        self.raised = None
        self.points = collections.Counter()

    def __call__(self, point, subject):
        assert point in POINTS, point
        self.points[point] += 1
        if self.raised is not None or self.budget == 0:
            return
        if point in FAILING_POINTS and self.rng.random() < self.raise_chance:
            self.raised = self.rng.choice(RAISED_KINDS)(f"the adversary, at {point}")
            raise self.raised
        if self.rng.random() < self.act_chance:
            self.budget -= 1
            self.world.change()


class Installed:
    """Installs an adversary for the length of a with block, and gathers what the unraisable hook
    is given meanwhile: an exception of the adversary's there was swallowed where it should have
    failed the call."""

    def __init__(self, adversary):
        self.adversary = adversary
        self.unraisable = []

    def __enter__(self):
        self.previous_hook = sys.unraisablehook
        sys.unraisablehook = lambda report: self.unraisable.append(report.exc_value)
        tarvix._adversary(self.adversary)
        return self

    def __exit__(self, *exc_info):
        tarvix._adversary(None)
        sys.unraisablehook = self.previous_hook
        return False
