"""Compares tarvix with other JSON libraries one kind of value at a time: each kind alone in a list
(300,000 numbers, say, or 1,000 strings of 3 KB), decoded from its JSON bytes and encoded from its
value by every library of peers.py.

    .venv/bin/python bench/kinds.py [--long | --quick | --rounds N] [--kinds NAME,...] [--output FILE]

`make bench` runs it after bench/run.py on both builds, with the same options (those of run.py
alone are ignored here). A document mixes many kinds, and the fast ones hide the slow ones; here
each kind's time is its own. The values come from a seeded generator, the same bytes on every
machine; strings are distinct from one item to the next, so that no library's cache of strings
decides, and only the dict kinds repeat their keys. The timing is bench/run.py's (harness.py):
every library in one loop, in an order rotated at each round, the median of the CPU time of one
call, the rounds adaptive until every ratio to tarvix is known closely enough (here at most 9
rounds, where the documents take at most 15). Each library's
first call is checked, in place of a warm-up round: tarvix's encode must be the json module's
compact output byte for byte (laid out as tarvix lays out what json writes otherwise, see
harness.in_tarvix_layout), every other encode must decode back to the same value, every decode
must equal json.loads's. Tuples and OrderedDicts are encoded as such, checked against what json
decodes (lists and dicts); an OrderedDict kind is not decoded, as its bytes are a dict kind's. The
tables go to stdout, progress to stderr, every figure to bench/results-kinds.json.

The targets, with x = the peer's median over tarvix's (above 1: tarvix is faster):
  numbers, constants, short text and containers: tarvix at least as fast as the fastest peer in
      each direction, on each kind, and 1.25x the fastest on the median over these kinds; the
      ints beyond 64 bits are judged on encode against json alone (no slower), not in the median;
  text: at least as fast as the fastest peer in each direction, each kind, and 1.2x on the median;
  OrderedDicts: tarvix's encode at most 1.5x its encode of the same entries in dicts, which the
      OrderedDict kinds time in their loop as one more call (that judges no one).
A decode is judged against msgspec and jiter, which keep a cache of keys and short strings from
one call to the next, only on kinds where no key or string repeats, which that cache cannot decide.
"""

import itertools
import json
import math
import os
import random
import statistics
import string
import sys
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Callable

import data
import harness
import peers
from harness import DIRECTIONS, REFERENCE, SUBJECT, judge, judged, lowest_bounds, number, peer_ratios, ratio_bounds

SCALARS = 300_000
# The targets: tarvix's median at most the fastest judged peer's (its ratio at least 1) on every
# kind, and these ratios on the median over the kinds of each group and direction.
KIND_RATIO, CORE_MEDIAN_RATIO, TEXT_MEDIAN_RATIO = 1.0, 1.25, 1.2
# The ints beyond 64 bits, which some peers cannot encode at all, are judged on encode against this
# peer alone.
WIDE_INTS, WIDE_INT_ENCODE_PEER = ("int100",), REFERENCE
# tarvix's encode of OrderedDicts at most this many times its encode of dicts with the same entries,
# both timed in the OrderedDict kind's loop (under this name, which judges no one).
ORDERED_RATIO, AS_DICTS = 1.5, "tarvix on dicts"
# Adaptive rounds stop here at the most, where the documents' stop at 15: there are twice as many
# timings, and on a loaded machine, where no ratio settles, the run stays near two minutes a build.
MOST_ROUNDS = 9
MB = 1e6


@dataclass(frozen=True)
class Kind:
    name: str
    group: str  # "numbers", "constants", "short text", "text" or "containers"
    description: str
    count: int  # the items of the kind's list
    make: Callable[[random.Random, int], list]  # the list of COUNT items, from a generator seeded for the kind
    per_item: int = 1  # what the time per item counts in one item, where that is not the item itself
    # What is encoded, made from the list that json decodes, where JSON has no such type: tuples, say
    shape: Callable[[list], list] | None = None
    directions: tuple = DIRECTIONS  # an encode alone where the decode would be another kind's
    against_dicts: bool = False  # its encode timed against the same entries in plain dicts as well

    @property
    def items(self):
        """What the time per item is divided by."""
        return self.count * self.per_item

    def value(self):
        return self.make(random.Random(f"{data.SEED}:kinds:{self.name}"), self.count)


def each(draw):
    """A kind's maker: COUNT items, each one DRAW(rng)."""
    return lambda rng, count: [draw(rng) for _ in range(count)]


def distinct(draw):
    """A kind's maker: COUNT items, each one DRAW(rng), none equal to another."""
    def make(rng, count):
        seen, items = set(), []
        while len(items) < count:
            item = draw(rng)
            if item not in seen:
                seen.add(item)
                items.append(item)
        return items
    return make


def around(middle, sign=False):
    """An int within half of MIDDLE of it, of MIDDLE's sign, or with SIGN of either sign."""
    low, high = abs(middle) // 2, abs(middle) * 3 // 2
    signs = (-1, 1) if sign else (-1 if middle < 0 else 1,)
    return lambda rng: rng.randrange(low, high) * rng.choice(signs)


def full_precision_float(rng):
    """A random double of 17 significant digits, with a magnitude from 1e-4 to 1e8 (formatted with
    an exponent below 1e-4, as repr does). Multiplied or divided by an exact power of ten, so that
    no C library's pow decides the bytes."""
    mantissa, exponent = rng.uniform(-1, 1), rng.randint(-4, 8)
    return mantissa * 10**exponent if exponent >= 0 else mantissa / 10**-exponent


def text(pool, length, special="", share=0.0):
    """Strings of LENGTH characters from POOL, each one from SPECIAL instead with the chance SHARE."""
    if not special:
        return lambda rng: "".join(rng.choices(pool, k=length))
    weights = [(1 - share) / len(pool)] * len(pool) + [share / len(special)] * len(special)
    bounds = list(itertools.accumulate(weights))
    return lambda rng: "".join(rng.choices(pool + special, cum_weights=bounds, k=length))


def characters(first, last):
    return "".join(map(chr, range(first, last + 1)))


ALPHANUMERIC = string.ascii_letters + string.digits
# Printable ASCII that needs no escape, and Latin-1 letters (no × or ÷), for text of those scripts.
PLAIN_ASCII = "".join(c for c in characters(0x20, 0x7E) if c not in '"\\')
LATIN1_LETTERS = "".join(c for c in characters(0xC0, 0xFF) if c not in "×÷")
WORDS = string.ascii_letters + " " * 8
CJK = characters(0x4E00, 0x9FFF)
EMOJI = characters(0x1F300, 0x1F64F)
# What must be escaped: the quote, the backslash, line breaks and tabs four times as often as the
# other control characters.
ESCAPED = '"\\\n\r\t' * 4 + characters(0x00, 0x1F)
RECORD_KEYS = (*data.KEYS, "status")
NESTED_KEYS = ("data", "user", "profile", "settings", "display", "theme")


def small_ints(count):
    """COUNT ints below 100, as containers often hold: the containers' own work is most of the time."""
    return lambda rng: [rng.randrange(100) for _ in range(count)]


def nested(rng):
    value = rng.randrange(100)
    for key in reversed(NESTED_KEYS):
        value = {key: value}
    return value


def nested_lists(rng):
    value = rng.randrange(100)
    for _ in range(10):
        value = [value]
    return value


def api_tree(rng):
    """Six dicts, each inside the one before, each with a small list beside the next: a response's
    envelope, its resource and the resource's parts."""
    value = {"id": rng.randrange(100), "values": small_ints(5)(rng)}
    for key in reversed(NESTED_KEYS[:5]):
        value = {"id": rng.randrange(100), "tags": small_ints(3)(rng), key: value}
    return value


def two_entries(rng):
    return {"id": rng.randrange(100), "value": rng.randrange(100)}


def six_entries(rng):
    """A record's plain values: ints, a short string, a float, a bool and a null."""
    return {"id": rng.randrange(2**30), "name": "".join(rng.choices(ALPHANUMERIC, k=8)),
            "score": round(rng.uniform(0, 1000), 2), "active": rng.random() < 0.5, "parent": None,
            "count": rng.randrange(100)}


def row(rng):
    return ["".join(rng.choices(ALPHANUMERIC, k=8)), rng.randrange(2**30), round(rng.uniform(-10_000, 10_000), 2)]


def ordered(items):
    return [OrderedDict(item) for item in items]


def tuples(items):
    return [tuple(item) for item in items]


# 300,000 scalars, fewer where their text is long, so that every input is a few MB at most (0.9 to
# 4.5), and fewer again where the slower peers take long over them (the floats and the dicts), so
# that a round of every library on every kind takes a few seconds.
KINDS = (
    Kind("int30", "numbers", "ints below 2**30", SCALARS, each(lambda rng: rng.randrange(2**30))),
    Kind("int45", "numbers", "ints around 2**45 (2**44 to 3 * 2**44)", SCALARS, each(around(2**45))),
    Kind("neg60", "numbers", "ints around -2**60", 200_000, each(around(-(2**60)))),
    Kind("int100", "numbers", "ints beyond 64 bits, around 2**100, either sign", 100_000,
         each(around(2**100, sign=True))),
    Kind("float17", "numbers", "full-precision doubles, 1e-4 to 1e8 in magnitude, either sign", 100_000,
         each(full_precision_float)),
    Kind("float2", "numbers", "floats with 2 decimals, below 10,000 in magnitude", 150_000,
         each(lambda rng: round(rng.uniform(-10_000, 10_000), 2))),
    Kind("constants", "constants", "true, false and null", SCALARS, each(lambda rng: rng.choice((True, False, None)))),
    Kind("ascii6", "short text", "ASCII strings of 6 letters and digits", SCALARS, distinct(text(ALPHANUMERIC, 6))),
    Kind("ascii3k", "text", "ASCII strings of 3,000 printable characters, none escaped", 1_000,
         distinct(text(PLAIN_ASCII, 3_000))),
    Kind("latin1", "text", "Latin-1 strings of 100 characters, one in five an accented letter", 20_000,
         distinct(text(WORDS, 100, LATIN1_LETTERS, 0.2))),
    Kind("cjk", "text", "strings of 100 CJK ideographs", 10_000, distinct(text(CJK, 100))),
    Kind("emoji", "text", "strings of 100 emoji (U+1F300 to U+1F64F)", 8_000, distinct(text(EMOJI, 100))),
    Kind("escapes", "text", "strings of 100 characters, one in eight a quote, backslash or control character",
         20_000, distinct(text(WORDS, 100, ESCAPED, 0.125))),
    Kind("list3", "containers", "lists of 3 ints below 100", 100_000, each(small_ints(3))),
    Kind("list50", "containers", "lists of 50 ints below 100", 6_000, each(small_ints(50))),
    Kind("list300k", "containers", "one list of 300,000 ints below 100 (time per int)", 1, each(small_ints(SCALARS)),
         per_item=SCALARS),
    Kind("tuple3", "containers", "tuples (str of 8 letters and digits, int below 2**30, float with 2 decimals); "
         "decoded, lists", 100_000, each(row), shape=tuples),
    Kind("dict2", "containers", "dicts of 2 keys (the same two), ints below 100", 75_000, each(two_entries)),
    Kind("odict2", "containers", "OrderedDicts of dict2's sort (encode only: decoded, they are dicts)", 75_000,
         each(two_entries), shape=ordered, directions=("encode",), against_dicts=True),
    Kind("dict6", "containers", "dicts of 6 keys (the same six): ints, an 8-letter str, a float, a bool, null", 25_000,
         each(six_entries)),
    Kind("odict6", "containers", "OrderedDicts of dict6's sort (encode only: decoded, they are dicts)", 25_000,
         each(six_entries), shape=ordered, directions=("encode",), against_dicts=True),
    Kind("dict25", "containers", "dicts of 25 keys (the same 25), ints below 100", 6_000,
         each(lambda rng: dict(zip(RECORD_KEYS, small_ints(25)(rng))))),
    Kind("nested6", "containers", "dicts nested 6 deep, one key each, an int below 100 inside (time per dict)",
         25_000, each(nested), per_item=6),
    Kind("api6", "containers", "dicts nested 6 deep, each with an id and a list of 3 ints beside the next, "
         "5 ints in the last (time per dict)", 15_000, each(api_tree), per_item=6),
    Kind("deep10", "containers", "lists nested 10 deep, one item each, an int below 100 inside (time per list)",
         25_000, each(nested_lists), per_item=10),
    Kind("empty", "containers", "empty lists and dicts", SCALARS, each(lambda rng: [] if rng.random() < 0.5 else {})),
)
KIND_NAMES = tuple(kind.name for kind in KINDS)
BY_NAME = {kind.name: kind for kind in KINDS}


def repeats_strings(value):
    """Whether a key or string occurs twice in VALUE: where one does, a cache of strings kept from
    one call to the next may decide a decode's time."""
    seen, stack = set(), [value]
    while stack:
        item = stack.pop()
        strings = ()
        if isinstance(item, dict):
            strings = item.keys()
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, str):
            strings = (item,)
        for found in strings:
            if found in seen:
                return True
            seen.add(found)
    return False


def judged_peers(result, direction):
    """The peers that judge tarvix on a kind's DIRECTION: every one timed, but on a decode the
    caching peers only where no key or string repeats. {peer: ratio}, and {peer: ratio} of those
    left out."""
    ratios = peer_ratios(result[direction])
    left_out = peers.CACHING if direction == "decode" and result["repeats_strings"] else ()
    return ({peer: value for peer, value in ratios.items() if peer not in left_out},
            {peer: value for peer, value in ratios.items() if peer in left_out})


def fastest(ratios):
    """(the fastest peer, its ratio) among RATIOS, or (None, None)."""
    best = min(ratios, key=ratios.get, default=None)
    return best, ratios.get(best)


def bench_kind(kind, libraries, args, progress):
    progress(f"{kind.name}: generating")
    value = kind.value()
    document = harness.compact_json(value)
    expected = harness.Expected.of(json.loads(document), document)
    if problem := expected.difference(value):
        raise AssertionError(f"{kind.name}: json does not decode its own output back to the value: {problem}")
    del value
    shaped = kind.shape(expected.value) if kind.shape else expected.value
    result = {"group": kind.group, "description": kind.description, "items": kind.items, "size": len(document),
              "repeats_strings": repeats_strings(expected.value), "against_dicts": kind.against_dicts,
              "rounds": {}, "problems": {},
              **{direction: {} for direction in DIRECTIONS}}
    for direction in kind.directions:
        progress(f"{kind.name}: checking {direction}")
        calls, problems = harness.checked_calls(libraries, direction, document, expected, exact=True, argument=shaped)
        argument = document if direction == "decode" else shaped
        if direction == "encode" and kind.against_dicts and SUBJECT in calls:
            calls[AS_DICTS] = plain_dicts_call(calls[SUBJECT], argument, expected.value, problems)
        # The checks were every library's first call, which the timing's warm-up round would be.
        result[direction] = harness.timings(calls, argument, args.rounds, progress, f"{kind.name}: timing {direction}",
                                            warm_up=False)
        result["rounds"][direction] = harness.rounds_taken(result[direction])
        result["problems"].update(problems)
        if AS_DICTS in result[direction]:
            result["as_dicts"] = result[direction].pop(AS_DICTS)
    return result


def plain_dicts_call(encode, argument, plain, problems):
    """tarvix's encode of PLAIN, the same entries as ARGUMENT's OrderedDicts in dicts, as a call of
    the timing loop (which gives every call ARGUMENT); checked to write the same bytes."""
    if encode(plain) != encode(argument):
        problems[f"{AS_DICTS} encode"] = "not the bytes of the same entries in OrderedDicts"
    return lambda _: encode(plain)


def ordered_over_dicts(result):
    """(tarvix's OrderedDict encode time over its time on the same entries in dicts, its bounds),
    from the ratio timed in the same loop (dicts' time over OrderedDicts'); (None, None) untimed."""
    summary = result.get("as_dicts")
    if not summary or not summary.get("ratio"):
        return None, None
    bounds = ratio_bounds(summary)
    if bounds is not None:
        low, high = bounds
        bounds = (1 / high, 1 / low if low > 0 else math.inf)
    return 1 / summary["ratio"], bounds


# --- Tables ----------------------------------------------------------------------------------------

SUMMARY_ROW = "{:<10}{:>9}{:>6}  {:>8} {:<11}{:>6}{:>7}  {:>8} {:<11}{:>6}{:>7}  {:>6}"


def per_item_ns(result, direction):
    figures = result[direction].get(SUBJECT)
    return None if figures is None else figures["median_ms"] * 1e6 / result["items"]


def summary_cells(result, direction):
    """tarvix's ns per item, the fastest judged peer and its ratio, json's ratio."""
    ns = per_item_ns(result, direction)
    peer, value = fastest(judged_peers(result, direction)[0])
    json_ratio = result[direction].get(REFERENCE, {}).get("ratio")
    return ("-" if ns is None else f"{ns:.1f}", peer or "-", number(value), number(json_ratio))


def print_kinds(kinds):
    print("kinds (each alone in a list; one item is what the time per item counts):")
    for kind in kinds:
        print(f"  {kind.name:10}{kind.group:12}{kind.items:>9,}  {kind.description}")


def print_summary(results):
    print(f"\n{'':25}{'decode':-^36}  {'encode':-^36}")
    print(SUMMARY_ROW.format("kind", "items", "MB", "ns/item", "fastest", "x", "json x", "ns/item", "fastest", "x",
                             "json x", "rounds"))
    for name, result in results.items():
        rounds = "/".join(str(result["rounds"].get(direction, "-")) for direction in DIRECTIONS)
        print(SUMMARY_ROW.format(name, f"{result['items']:,}", f"{result['size'] / MB:.1f}",
                                 *summary_cells(result, "decode"), *summary_cells(result, "encode"), rounds))
    print("ns/item: tarvix's median time over the items; fastest: the fastest peer that judges tarvix there, x: its "
          "median\nover tarvix's (above 1: tarvix is faster); rounds: decode/encode")


def print_ratios(results, libraries, direction):
    """Every library's ratio to tarvix on every kind; a peer that does not judge the kind in brackets."""
    names = [library.peer.name for library in libraries
             if library.peer.name != SUBJECT and (library.decode if direction == "decode" else library.encode)]
    print(f"\n{direction}: every library's median over tarvix's"
          + (" (in brackets: a key cache's, where keys or strings repeat)" if direction == "decode" else ""))
    print(f"{'kind':10}" + "".join(f"{name:>12}" for name in names))
    for kind, result in results.items():
        if not result[direction]:
            continue
        left_out = judged_peers(result, direction)[1]
        cells = []
        for name in names:
            value = result[direction].get(name, {}).get("ratio")
            cells.append("-" if value is None else f"({value:.2f})" if name in left_out else f"{value:.2f}")
        print(f"{kind:10}" + "".join(f"{cell:>12}" for cell in cells))


def print_ordered(results):
    """tarvix's OrderedDict encodes against its encodes of the same entries in dicts."""
    rows = [(name, *ordered_over_dicts(result), result) for name, result in results.items() if "as_dicts" in result]
    if not rows:
        return
    print(f"\nencode, OrderedDicts: tarvix's time over its time on the same entries in dicts (timed in the same "
          f"loop; target <= {ORDERED_RATIO:g})")
    print(f"{'kind':10}{'x dicts (interval)':<22}{'ns/item':>9}{'as dicts':>10}")
    for name, value, bounds, result in rows:
        spread = "" if value is None or bounds is None else f" ({bounds[0]:.2f}-{bounds[1]:.2f})"
        ns = per_item_ns(result, "encode")
        print(f"{name:10}{number(value) + spread:<22}{'-' if ns is None else f'{ns:.1f}':>9}"
              f"{result['as_dicts']['median_ms'] * 1e6 / result['items']:10.1f}")
    print("x dicts: tarvix's median on the OrderedDicts over its median on dicts of the same entries; ns/item: "
          "on the\nOrderedDicts; as dicts: on the dicts")


def print_checks(results):
    problems = [(name, what, problem) for name, result in results.items()
                for what, problem in result["problems"].items()]
    for name, what, problem in problems:
        print(f"  MISMATCH {name}, {what}: {problem}")
    if not problems:
        print("  check: tarvix's encode is json's compact output byte for byte on every kind (in tarvix's layout of\n"
              "  control characters and float exponents); every other encode decodes back to the same value; every\n"
              "  decode equals json's")
    widest = [(figures["ratio_interval"], name, direction, peer) for name, result in results.items()
              for direction in DIRECTIONS for peer, figures in result[direction].items()
              if figures["ratio_interval"] is not None and math.isfinite(figures["ratio_interval"])]
    if widest:
        value, name, direction, peer = max(widest)
        print(f"  widest ratio interval ±{value:.1%} ({peer}, {name} {direction})")


# --- Verdict ---------------------------------------------------------------------------------------

def median_figure(values, minimum):
    """The target on the median of VALUES ((the kinds' x, its bounds), x None where missing), in
    `judged`'s form. The median's bounds are the medians of the bounds, the median rising with
    each value; none where a kind has none."""
    values = [(value, interval) for value, interval in values if value is not None]
    median = statistics.median(value for value, _ in values) if values else None
    bounds = None
    if values and all(interval is not None for _, interval in values):
        bounds = tuple(statistics.median(interval[side] for _, interval in values) for side in (0, 1))
    return judged("median", median, lambda r: r >= minimum, f" over {len(values)} kind{'s' * (len(values) != 1)}",
                  bounds)


def kind_figures(results, names, direction):
    """([the target's figure per kind of NAMES], [(its x, its bounds)]): tarvix against the fastest
    peer that judges it, that peer named, and the caching peers left out shown beside it. The
    target is on every judging peer, so its bounds are the lowest of theirs."""
    figures, values = [], []
    for name in names:
        ratios, left_out = judged_peers(results[name], direction)
        peer, value = fastest(ratios)
        bounds = lowest_bounds(results[name][direction][other] for other in ratios)
        aside = f" ({peer})" if peer else ""
        if left_out:
            aside += "; not judged: " + ", ".join(f"{other} {ratio:.2f}" for other, ratio in left_out.items())
        figures.append(judged(name, value, lambda r: r >= KIND_RATIO, aside, bounds))
        values.append((value, bounds))
    return figures, values


def ordered_figures(results):
    """The OrderedDict target's figure on each kind that times its entries in dicts as well."""
    return [judged(name, value, lambda r: r <= ORDERED_RATIO, " (x tarvix on dicts)", bounds)
            for name, result in results.items() if result.get("against_dicts")
            for value, bounds in [ordered_over_dicts(result)]]


def verdict(results):
    """{direction: judgement} (harness.judge's form) over the kinds run; a target none of whose
    kinds was run is left out."""
    judgements = {}
    for direction in DIRECTIONS:
        # A kind measured in one direction alone has no figure in the other.
        measured = [name for name in results if results[name][direction]]
        core = [name for name in measured if results[name]["group"] != "text"]
        text_kinds = [name for name in measured if results[name]["group"] == "text"]
        judged_core = [name for name in core if direction == "decode" or name not in WIDE_INTS]
        core_figures, core_values = kind_figures(results, judged_core, direction)
        text_figures, text_values = kind_figures(results, text_kinds, direction)
        caches = f"; {' and '.join(peers.CACHING)} only where no key or string repeats" if direction == "decode" else ""
        targets = [
            (f"{direction}, numbers, constants, short text, containers: x >= {KIND_RATIO:g} against the fastest peer "
             f"(named{caches})", core_figures),
            (f"{direction}, the same kinds: the median x >= {CORE_MEDIAN_RATIO}",
             [median_figure(core_values, CORE_MEDIAN_RATIO)] if core_figures else []),
        ]
        if direction == "encode":
            targets.append((f"encode, ints beyond 64 bits: {WIDE_INT_ENCODE_PEER}'s x >= 1",
                            [judged(name, wide.get("ratio"), lambda r: r >= 1.0, bounds=ratio_bounds(wide))
                             for name in core if name in WIDE_INTS
                             for wide in [results[name]["encode"].get(WIDE_INT_ENCODE_PEER, {})]]))
            targets.append((f"encode, OrderedDicts: tarvix's time <= {ORDERED_RATIO:g}x its time on the same entries "
                            "in dicts (timed in the same loop)", ordered_figures(results)))
        targets += [
            (f"{direction}, text: x >= {KIND_RATIO:g} against the fastest peer (named)", text_figures),
            (f"{direction}, text: the median x >= {TEXT_MEDIAN_RATIO}",
             [median_figure(text_values, TEXT_MEDIAN_RATIO)] if text_figures else []),
        ]
        judgements[direction] = [target for target in judge(targets) if target["figures"]]
    return judgements


def main(argv):
    args = harness.parse_args(argv, __doc__.split("\n\n")[0], "kinds", KIND_NAMES, "results-kinds.json",
                              MOST_ROUNDS)
    started = time.monotonic()
    libraries, missing = peers.load_all()
    if SUBJECT not in {library.peer.name for library in libraries}:
        sys.exit(f"tarvix is not importable: {missing.get(SUBJECT)}; run `make install`")
    print("\n=== kinds of value, one at a time (bench/kinds.py) ===")
    print("libraries (bench/run.py prints their calls): "
          + ", ".join(f"{library.peer.name} {library.version}" for library in libraries))
    for name, reason in missing.items():
        print(f"  {name:11} MISSING: {reason}")
    load = os.getloadavg()[0]
    harness.print_machine(load)
    print(f"time: {harness.timing_legend(args.rounds, 'the checks, which are each call once')}")
    kinds = [BY_NAME[name] for name in args.kinds]
    print_kinds(kinds)
    progress = harness.Progress()
    results = {}
    for kind in kinds:
        results[kind.name] = bench_kind(kind, libraries, args, progress)
    progress.clear()
    print_summary(results)
    for direction in DIRECTIONS:
        print_ratios(results, libraries, direction)
    print_ordered(results)
    print_checks(results)
    harness.conclude(args, "kind", results, verdict(results), libraries, missing, load, started,
                     "x = the peer's median / tarvix's", kinds=results)

if __name__ == "__main__":
    main(sys.argv[1:])
