"""Compares tarvix with other JSON libraries on a set of documents: time of decode and encode, the
floors of both, peak memory of one call, and on request tarvix's instruction count.

    .venv/bin/python bench/run.py [--long | --quick | --rounds N] [--docs NAME,...]
                                  [--memory targets|all|none] [--callgrind] [--output FILE] [--chart STEM]

`make bench` installs the other libraries (bench/install-peers) and runs this with the defaults;
`make bench-long` with --long. The documents are the generated ones of data.py and, where the
shared corpus is present, its three benchmark documents. Every library is timed in the same loop,
in an order rotated at each round, so that drift in the machine's speed reaches all of them alike;
the figure is the median of the CPU time of one call. By default the rounds go on until every
library's time relative to tarvix's is known closely enough (see `settled`), within fixed bounds.
Each decode is checked against the json module's once per document, each encode by decoding it
back. The table goes to stdout, progress to stderr, all figures to bench/results.json, and the
chart of the times relative to tarvix's (bench/chart.py) to bench/results.png and .svg.

The floors (floor.cpp, compiled here for the running interpreter), each timed in the same loop as
the libraries: the decode floor builds the very objects of a decoded document, with the decoder's
constructors and in its order, from a form already parsed; the encode floor walks the value as an
encoder does and copies every scalar's and key's text, already formatted. tarvix's time over a
floor is the share of its work that goes to parsing, or to formatting and escaping, rather than to
making or walking the objects.
"""

import argparse
import datetime
import gc
import json
import math
import os
import platform
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import data
import measure
import peers

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "corpus" / "bench"
SHARED_DOCUMENTS = ("canada", "citm_catalog", "twitter")
DOCUMENTS = (*data.SHAPES, *SHARED_DOCUMENTS)
DIRECTIONS = ("decode", "encode")
# Rounds: adaptive between the first two, unless fixed by --rounds (--quick, --long).
LEAST_ROUNDS, MOST_ROUNDS, QUICK_ROUNDS, LONG_ROUNDS = 5, 15, 3, 21
# Rounds stop once the 95% interval of every median ratio to tarvix is this narrow, each side.
RATIO_PRECISION = 0.03
# The targets, judged on every document. Encode: this peer's median and json's at least these
# multiples of tarvix's, and tarvix's traced peak at most this multiple of its output's length.
ENCODE_PEER, ENCODE_PEER_RATIO, ENCODE_JSON_RATIO, ENCODE_PEAK_PER_OUTPUT = "msgspec", 1.2, 4.0, 1.25
# Decode: every peer but those that keep a key cache across calls at least this much slower,
# those no faster, json at least this much slower, tarvix at most this multiple of the floor, and
# its traced peak no higher than json's.
DECODE_PEER_RATIO, CACHING_PEERS, DECODE_JSON_RATIO, DECODE_FLOOR_RATIO = 1.2, ("msgspec", "jiter"), 2.5, 1.25
SUBJECT, REFERENCE, FLOOR = peers.SUBJECT, peers.REFERENCE, measure.FLOOR
# The peak memory measured by default: what the targets compare.
TARGET_MEMORY = ((SUBJECT, "decode"), (REFERENCE, "decode"), (SUBJECT, "encode"))
MB = 1e6


class Progress:
    """One line on stderr: rewritten in place on a terminal, one line per phase elsewhere."""

    def __init__(self):
        self.tty = sys.stderr.isatty()
        self.phase = None

    def __call__(self, phase, step=""):
        if self.tty:
            sys.stderr.write(f"\r\x1b[K{phase} {step}")
        elif phase != self.phase:
            print(phase, file=sys.stderr)
        sys.stderr.flush()
        self.phase = phase

    def clear(self):
        if self.tty:
            sys.stderr.write("\r\x1b[K")


def load_documents(names, workdir):
    """[(name, source, path)]; generated documents are written to WORKDIR for the child processes."""
    documents, notes = [], []
    for name in names:
        if name in data.SHAPES:
            path = Path(workdir) / f"{name}.json"
            path.write_bytes(data.generate(name))
            documents.append((name, "generated", path))
        elif (SHARED / f"{name}.json").is_file():
            documents.append((name, "shared corpus", SHARED / f"{name}.json"))
        else:
            notes.append(f"{name}.json: absent (no shared corpus at {SHARED}), skipped")
    return documents, notes


def first_difference(a, b, path="$"):
    """Where two decoded values first differ, types included, or None if they are the same."""
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} {a!r:.40} vs {type(b).__name__} {b!r:.40}"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return f"{path}: keys {sorted(a.keys() ^ b.keys())[:3]!r:.60} on one side only"
        return next((d for key in a if (d := first_difference(a[key], b[key], f"{path}.{key}"))), None)
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} items vs {len(b)}"
        return next((d for i, (x, y) in enumerate(zip(a, b)) if (d := first_difference(x, y, f"{path}[{i}]"))), None)
    same = repr(a) == repr(b) if isinstance(a, float) else a == b
    return None if same else f"{path}: {a!r:.40} vs {b!r:.40}"


def first_byte_difference(output, expected):
    """Where two outputs first differ, with a little of each, or None if they are equal."""
    if output == expected:
        return None
    at = next((i for i, (x, y) in enumerate(zip(output, expected)) if x != y), min(len(output), len(expected)))
    return (f"byte {at:,} of {len(output):,} (json's {len(expected):,}): "
            f"{output[at:at + 24]!r} vs {expected[at:at + 24]!r}")


def check(library, direction, document, reference):
    """(what is wrong or None, whether the call can be timed): a decode must equal the json
    module's; an encode must be bytes that the json module decodes back to the same value."""
    try:
        if direction == "decode":
            return first_difference(library.decode(document), reference), True
        output = library.encode(reference)
        if not isinstance(output, bytes):
            return f"returned {type(output).__name__}, not bytes", True
        return first_difference(json.loads(output), reference), True
    except Exception as error:  # a failing library is reported, not fatal
        return f"raised {type(error).__name__}: {str(error)[:80]}", False


def interval(ratios):
    """The half-width of the 95% interval of the median of RATIOS, relative to it: a box plot's
    notch (1.57 interquartile ranges over the square root of the count)."""
    if len(ratios) < 3:
        return math.inf
    quartiles = statistics.quantiles(ratios, n=4)
    return 1.57 * (quartiles[2] - quartiles[0]) / math.sqrt(len(ratios)) / statistics.median(ratios)


def round_ratios(samples):
    """{name: [its CPU time over tarvix's, one per round]}: paired within a round, so that drift
    between rounds cancels out."""
    ours = samples[SUBJECT][0]
    return {name: [time / subject for time, subject in zip(cpu, ours)]
            for name, (cpu, _) in samples.items() if name != SUBJECT}


def settled(samples):
    """Whether every library's ratio to tarvix (the floors' included) is known closely enough."""
    if SUBJECT not in samples:
        return True
    return all(interval(ratios) <= RATIO_PRECISION for ratios in round_ratios(samples).values())


def time_calls(calls, argument, rounds, progress, phase):
    """{name: ([CPU ns], [wall-clock ns])}, one of each per round, over ROUNDS = (least, most)
    rounds after a warm-up one: past the least, they stop as soon as the figures have settled. Each
    round runs every call once, starting one further along the list than the last; the collector is
    off during a call, as timeit has it. The CPU time of this thread is the figure that counts: on a
    shared machine the wall clock also counts the time the thread waits while others run."""
    least, most = rounds
    names = list(calls)
    samples = {name: ([], []) for name in names}
    # A first round is not counted: the first calls of a document run slower, as the memory
    # allocators take up the sizes of its objects.
    for done in range(-1, most):
        progress(phase, "warm-up round" if done < 0 else f"round {done + 1} (at most {most})")
        shift = done % len(names)
        for name in names[shift:] + names[:shift]:
            gc.disable()
            wall, cpu = time.perf_counter_ns(), time.thread_time_ns()
            result = calls[name](argument)
            cpu, wall = time.thread_time_ns() - cpu, time.perf_counter_ns() - wall
            gc.enable()
            del result
            if done >= 0:
                samples[name][0].append(cpu)
                samples[name][1].append(wall)
        if done + 1 >= least and settled(samples):
            break
    return samples


def summarise(cpu, wall):
    quartiles = statistics.quantiles(cpu, n=4) if len(cpu) > 1 else cpu * 3
    return {"median_ms": statistics.median(cpu) / 1e6, "q1_ms": quartiles[0] / 1e6, "q3_ms": quartiles[2] / 1e6,
            "min_ms": min(cpu) / 1e6, "wall_median_ms": statistics.median(wall) / 1e6,
            "samples_ms": [sample / 1e6 for sample in cpu], "wall_samples_ms": [sample / 1e6 for sample in wall]}


@dataclass
class Helpers:
    """What the measurements compile: the callgrind region library (None: no instruction counts)
    and the floor module (None where it could not be built), in the run's work directory."""
    workdir: str
    region: Path | None = None
    floor_path: Path | None = None
    floor: object = None


def floor_call(helpers, direction, reference):
    """The floor of DIRECTION for REFERENCE, as a call of the timed loop: its tape is made here,
    outside the timing, and the call ignores its argument (the floors take their own)."""
    if direction == "decode":
        tape = helpers.floor.prepare(reference)
        return lambda _: helpers.floor.build(tape)
    tape = helpers.floor.prepare_encode(reference)
    return lambda _: helpers.floor.encode(reference, tape)


def check_floor(direction, call, reference):
    """What is wrong with a floor's result, or None: the decode floor's must equal the value, the
    encode floor's must be json's compact output, byte for byte."""
    try:
        if direction == "decode":
            return first_difference(call(None), reference)
        expected = json.dumps(reference, ensure_ascii=False, separators=(",", ":")).encode()
        return first_byte_difference(call(None), expected)
    except Exception as error:
        return f"raised {type(error).__name__}: {str(error)[:80]}"


def memory_measured(args, peer, direction):
    """Whether this run measures PEER's peak memory for DIRECTION (--memory)."""
    return args.memory == "all" or (args.memory == "targets" and (peer, direction) in TARGET_MEMORY)


def bench_direction(name, direction, path, document, reference, libraries, args, progress, helpers):
    """Checks, times and measures every library that has the call, and the floor in the same loop.
    Returns (timings with the floor's, problems, memory, instructions)."""
    argument = document if direction == "decode" else reference
    calls, problems = {}, {}
    for library in libraries:
        call = library.decode if direction == "decode" else library.encode
        if call is None:
            continue
        problem, timeable = check(library, direction, document, reference)
        if problem:
            problems[f"{library.peer.name} {direction}"] = problem
        if timeable:
            calls[library.peer.name] = call
    if helpers.floor is not None:
        try:
            calls[FLOOR] = floor_call(helpers, direction, reference)
        except Exception as error:
            problems[f"{direction} floor"] = f"no tape: {type(error).__name__}: {str(error)[:80]}"
        else:
            if problem := check_floor(direction, calls[FLOOR], reference):
                problems[f"{direction} floor"] = problem
    samples = time_calls(calls, argument, args.rounds, progress, f"{name}: timing {direction}")
    timings = {peer: summarise(*times) for peer, times in samples.items()}
    subject = timings.get(SUBJECT)
    intervals = round_ratios(samples) if subject else {}
    for peer, figures in timings.items():
        figures["ratio"] = figures["median_ms"] / subject["median_ms"] if subject else None
        figures["ratio_interval"] = interval(intervals[peer]) if peer in intervals else None
    memory = {}
    for peer in calls.keys() - {FLOOR}:
        if memory_measured(args, peer, direction):
            progress(f"{name}: peak memory of one {direction}", peer)
            memory[peer] = attempt(measure.peak_memory, peer, direction, path)
    instructions = {}
    if helpers.region is not None and SUBJECT in calls:
        progress(f"{name}: callgrind {direction}")
        instructions[SUBJECT] = attempt(measure.instructions, SUBJECT, direction, path, helpers.region,
                                        helpers.workdir)
        if FLOOR in calls:
            instructions[FLOOR] = attempt(measure.instructions, FLOOR, direction, path, helpers.region,
                                          helpers.workdir, helpers.floor_path)
    return timings, problems, memory, instructions


def bench_document(name, path, libraries, args, progress, helpers):
    document = path.read_bytes()
    reference = json.loads(document)
    result = {"size": len(document), "rounds": {}, "floors": {}, "problems": {}, "memory": {}, "instructions": {}}
    for direction in DIRECTIONS:
        timings, problems, memory, instructions = bench_direction(
            name, direction, path, document, reference, libraries, args, progress, helpers)
        floor = timings.pop(FLOOR, None)
        result[direction] = timings
        result["rounds"][direction] = len(next(iter(timings.values()))["samples_ms"]) if timings else 0
        result["problems"].update(problems)
        for peer, figures in memory.items():
            result["memory"].setdefault(peer, {})[direction] = figures
        counts = result["instructions"]
        if SUBJECT in instructions:
            counts[direction] = instructions[SUBJECT]
        if FLOOR in instructions:
            counts[f"{direction} floor"] = instructions[FLOOR]
        if floor is not None:
            result["floors"][direction] = {**floor, "ratio": ratio(timings.get(SUBJECT), floor, "median_ms"),
                                           "instruction_ratio": ratio(counts, counts, direction, f"{direction} floor")}
    return result


def attempt(measurement, *args):
    try:
        return measurement(*args)
    except measure.MeasurementError as error:
        return {"error": str(error)}


ROW = "{:<12}{:>9}{:>10}{:>9}{:>10}  {:>8}{:>8}  {:>8}{:>8}"


def number(value):
    return "-" if value is None else f"{value:.2f}"


def memory_cells(figures):
    if figures is None:
        return "-", "-"
    if "error" in figures:
        return "failed", ""
    return f"{figures['traced'] / MB:.1f}", f"{figures['rss'] / MB:.1f}"


def rounds_line(result):
    """How many rounds each direction took, and the widest interval of a ratio to tarvix."""
    parts = []
    for direction in DIRECTIONS:
        intervals = {peer: figures["ratio_interval"] for peer, figures in result[direction].items()}
        if direction in result["floors"]:
            intervals[f"{direction} floor"] = result["floors"][direction]["ratio_interval"]
        intervals = {peer: value for peer, value in intervals.items() if value is not None}
        widest = max(intervals, key=intervals.get, default=None)
        parts.append(f"{direction} {result['rounds'][direction]}"
                     + ("" if widest is None else f" (widest ratio interval ±{intervals[widest]:.1%}, {widest})"))
    return f"  rounds: {', '.join(parts)}"


def print_document(name, source, result, libraries):
    output = result["memory"].get(SUBJECT, {}).get("encode", {}).get("output")
    print(f"\n{name}: {result['size']:,} bytes, {source}" + (f"; tarvix's output {output:,} bytes" if output else ""))
    print(f"{'':12}{'decode':^19}{'encode':^19}  {'decode peak MB':^16}  {'encode peak MB':^16}")
    print(ROW.format("library", "ms", "x tarvix", "ms", "x tarvix", "traced", "rss", "traced", "rss"))
    for library in libraries:
        peer = library.peer.name
        timings = [number(result[direction].get(peer, {}).get(key))
                   for direction in DIRECTIONS for key in ("median_ms", "ratio")]
        memory = result["memory"].get(peer, {})
        print(ROW.format(peer, *timings, *memory_cells(memory.get("decode")), *memory_cells(memory.get("encode"))))
    print(rounds_line(result))
    for what, problem in result["problems"].items():
        print(f"  MISMATCH {what}: {problem}")
    if not result["problems"]:
        print("  check: every decode equals json's; every encode decodes back to the same value; the floors agree")
    for peer, memory in result["memory"].items():
        for direction, figures in memory.items():
            if "error" in figures:
                print(f"  peak memory of {peer} {direction} not measured: {figures['error']}")
            elif not figures["rss_reset"]:
                print(f"  rss of {peer} {direction}: the peak could not be restarted, the figure may be low")
    ours = result["memory"].get(SUBJECT, {})
    decode, encode = (ours.get("decode"), result["memory"].get(REFERENCE, {}).get("decode")), ours.get("encode")
    if ratio(*decode, "traced") is not None or ratio(encode, encode, "traced", "output") is not None:
        print(f"  tarvix's peaks: decode {number(ratio(*decode, 'traced'))}x json's (rss {number(ratio(*decode, 'rss'))}x), "
              f"encode {number(ratio(encode, encode, 'traced', 'output'))}x its output "
              f"(rss {number(ratio(encode, encode, 'rss', 'output'))}x)")
    counts = [f"{what} " + (f"{figures:,}" if isinstance(figures, int) else figures["error"])
              for what, figures in result["instructions"].items()]
    if counts:
        print(f"  instructions for one call (callgrind): {', '.join(counts)}")
    for direction, floor in result["floors"].items():
        instructions = floor["instruction_ratio"]
        print(f"  {direction} floor {floor['median_ms']:.2f} ms: tarvix's {direction} is {number(floor['ratio'])}x the floor"
              + ("" if instructions is None else f" ({instructions:.2f}x in instructions)"))


def ratio(numerator, denominator, key, denominator_key=None):
    """numerator[key] / denominator[denominator_key or key], or None where either is not measured."""
    try:
        return numerator[key] / denominator[denominator_key or key]
    except (TypeError, KeyError, ZeroDivisionError):
        return None


def judged(document, value, passes, aside=""):
    """One figure of a target: {"document", "figure", "met"}; met is None when it is missing."""
    return {"document": document, "figure": f"{'-' if value is None else f'{value:.2f}'}{aside}",
            "met": None if value is None else passes(value)}


def rss_aside(value):
    return "" if value is None else f" (rss {value:.2f})"


def peer_ratios(timings, excluded=()):
    """{peer: median over tarvix's} for the measured peers other than tarvix and EXCLUDED."""
    return {peer: figures["ratio"] for peer, figures in timings.items()
            if peer != SUBJECT and peer not in excluded and figures["ratio"]}


def encode_verdict(results):
    """The encode targets on every document, in the form of `judge`."""
    vs_peer, vs_json, peak = [], [], []
    for name, result in results.items():
        ratios = peer_ratios(result["encode"])
        # A peer faster than the named one is shown beside it, though it is not judged.
        faster = {peer: value for peer, value in ratios.items() if value < ratios.get(ENCODE_PEER, 0)}
        fastest = min(faster, key=faster.get, default=None)
        vs_peer.append(judged(name, ratios.get(ENCODE_PEER), lambda r: r >= ENCODE_PEER_RATIO,
                              "" if fastest is None else f" ({fastest} {faster[fastest]:.2f})"))
        vs_json.append(judged(name, ratios.get(REFERENCE), lambda r: r >= ENCODE_JSON_RATIO))
        encode = result["memory"].get(SUBJECT, {}).get("encode")
        peak.append(judged(name, ratio(encode, encode, "traced", "output"), lambda r: r <= ENCODE_PEAK_PER_OUTPUT,
                           rss_aside(ratio(encode, encode, "rss", "output"))))
    return judge(((f"encode: {ENCODE_PEER}'s median >= {ENCODE_PEER_RATIO}x tarvix's", vs_peer),
                  (f"encode: json's median >= {ENCODE_JSON_RATIO:g}x tarvix's", vs_json),
                  (f"encode: tarvix's peak <= {ENCODE_PEAK_PER_OUTPUT}x its output (peak / output)", peak)))


def decode_verdict(results):
    """The decode targets on every document, in the form of `judge`."""
    vs_peers, vs_caching, vs_json, floor, peak = [], [], [], [], []
    for name, result in results.items():
        ratios = peer_ratios(result["decode"], CACHING_PEERS)
        best = min(ratios, key=ratios.get, default=None)
        vs_peers.append(judged(name, ratios.get(best), lambda r: r >= DECODE_PEER_RATIO, f" ({best})"))
        caching = {peer: value for peer, value in peer_ratios(result["decode"]).items() if peer in CACHING_PEERS}
        vs_caching.append({"document": name, "met": all(r >= 1.0 for r in caching.values()) if caching else None,
                           "figure": "   ".join(f"{peer} {value:.2f}" for peer, value in caching.items()) or "-"})
        vs_json.append(judged(name, ratios.get(REFERENCE), lambda r: r >= DECODE_JSON_RATIO))
        floor.append(judged(name, result["floors"].get("decode", {}).get("ratio"), lambda r: r <= DECODE_FLOOR_RATIO))
        memory = result["memory"]
        decode = memory.get(SUBJECT, {}).get("decode"), memory.get(REFERENCE, {}).get("decode")
        peak.append(judged(name, ratio(*decode, "traced"), lambda r: r <= 1.0, rss_aside(ratio(*decode, "rss"))))
    caching = " and ".join(CACHING_PEERS)
    return judge(((f"decode: every peer but {caching} >= {DECODE_PEER_RATIO}x tarvix's (the fastest named)", vs_peers),
                  (f"decode: {caching} (key caches) >= tarvix's", vs_caching),
                  (f"decode: json's median >= {DECODE_JSON_RATIO:g}x tarvix's", vs_json),
                  (f"decode: tarvix's median <= {DECODE_FLOOR_RATIO}x the floor's", floor),
                  ("decode: tarvix's peak <= json's (tarvix's / json's)", peak)))


def judge(targets):
    """[{"target", "met", "figures"}] for (target, figures) pairs; met is None unless all were judged."""
    judgement = []
    for target, figures in targets:
        met = [figure["met"] for figure in figures]
        judgement.append({"target": target, "met": all(met) if figures and None not in met else None,
                          "figures": figures})
    return judgement


VERDICT_WORDS = {True: "MET", False: "NOT MET", None: "NOT JUDGED"}


def print_verdict(judgement, heading):
    print(f"\n{heading} (speed: x = peer's median / tarvix's; memory judged on the traced peak, rss shown "
          "alongside):")
    for target in judgement:
        print(f"  {VERDICT_WORDS[target['met']]:11}{target['target']}")
        for figure in target["figures"]:
            mark = "" if figure["met"] is not False else "   <- not met"
            print(f"  {'':11}  {figure['document']:14}{figure['figure']}{mark}")
        if not target["figures"]:
            print(f"  {'':11}  no documents")


def print_peers(libraries, missing):
    print("libraries (decode call on bytes b; encode call on value obj):")
    for library in libraries:
        peer = library.peer
        print(f"  {peer.name:11} {library.version:9} {library.origin}")
        print(f"  {'':11} decode {peer.decode}")
        print(f"  {'':11} encode {peer.encode or '- (decodes only)'}")
    for name, reason in missing.items():
        print(f"  {name:11} MISSING: {reason}")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--long", action="store_true",
                        help=f"{LONG_ROUNDS} rounds, every library's memory and callgrind counts (make bench-long)")
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROUNDS} rounds")
    parser.add_argument("--rounds", type=int,
                        help=f"a fixed number of rounds (default: from {LEAST_ROUNDS} until the ratios settle, "
                             f"at most {MOST_ROUNDS})")
    parser.add_argument("--docs", help=f"comma-separated documents to run, of: {', '.join(DOCUMENTS)}")
    parser.add_argument("--memory", choices=("targets", "all", "none"),
                        help="whose peak memory to measure: what the targets compare (tarvix's decode and "
                             "encode, json's decode; the default), every library's (the default with --long), "
                             "or none")
    parser.add_argument("--no-memory", action="store_true", help="the same as --memory none")
    parser.add_argument("--callgrind", action="store_true", help="count instructions of tarvix and the floors")
    parser.add_argument("--no-callgrind", action="store_true", help="no instruction counts, even with --long")
    parser.add_argument("--output", type=Path, default=HERE / "results.json", help="where the JSON figures go")
    parser.add_argument("--chart", type=Path, help="the chart's path without suffix (default: --output's)")
    args = parser.parse_args(argv)
    fixed = args.rounds or (QUICK_ROUNDS if args.quick else LONG_ROUNDS if args.long else None)
    args.rounds = (fixed, fixed) if fixed else (LEAST_ROUNDS, MOST_ROUNDS)
    args.memory = "none" if args.no_memory else args.memory or ("all" if args.long else "targets")
    args.callgrind = (args.callgrind or args.long) and not args.no_callgrind
    args.docs = args.docs.split(",") if args.docs else list(DOCUMENTS)
    unknown = set(args.docs) - set(DOCUMENTS)
    if unknown:
        parser.error(f"unknown documents {', '.join(sorted(unknown))}; choose from {', '.join(DOCUMENTS)}")
    return args


def describe_rounds(rounds):
    least, most = rounds
    if least == most:
        return f"    {least} rounds after a warm-up one"
    return (f"    {least} to {most} rounds after a warm-up one, stopped once the 95% interval of every ratio\n"
            f"    to tarvix is within ±{RATIO_PRECISION:.0%} (a box plot's notch over the ratios of each round)")


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    libraries, missing = peers.load_all()
    if SUBJECT not in {library.peer.name for library in libraries}:
        sys.exit(f"tarvix is not importable: {missing.get(SUBJECT)}; run `make install`")
    print_peers(libraries, missing)
    load = os.getloadavg()[0]
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"machine: {os.cpu_count()} CPUs, load average {load:.2f} at the start; Python {platform.python_version()}"
          + ("" if gil else ", GIL disabled"))
    print("ms: median of the CPU time of one call, once per round (all libraries in turn, rotated), gc off during\n"
          "    the call; CPU time, as the wall clock also counts waits for the shared CPUs (it is in results.json);\n"
          f"{describe_rounds(args.rounds)}\n"
          "x tarvix: the library's median over tarvix's (above 1: tarvix is faster)\n"
          "peak MB of one call, each in a fresh interpreter: traced = tracemalloc's peak (allocations through\n"
          "    Python's allocators only); rss = growth of the peak resident size; "
          + {"targets": "measured for what the targets compare", "all": "every library's",
             "none": "not measured"}[args.memory])
    progress = Progress()
    results = {}
    with tempfile.TemporaryDirectory(prefix="tarvix-bench-") as workdir:
        documents, notes = load_documents(args.docs, workdir)
        for note in notes:
            print(note)
        helpers = Helpers(workdir)
        try:
            helpers.floor_path = measure.build_floor_module(workdir)
            helpers.floor = measure.load_floor_module(helpers.floor_path)
        except (measure.MeasurementError, ImportError) as error:
            print(f"floors skipped: {error}")
        if args.callgrind:
            try:
                helpers.region = measure.build_region_library(workdir)
            except measure.MeasurementError as error:
                print(f"callgrind counts skipped: {error}")
        for name, source, path in documents:
            results[name] = bench_document(name, path, libraries, args, progress, helpers)
            results[name]["source"] = source
            progress.clear()
            print_document(name, source, results[name], libraries)
    judgements = {"encode": encode_verdict(results), "decode": decode_verdict(results)}
    for direction, judgement in judgements.items():
        print_verdict(judgement, f"{direction} verdict on every document")
    timings = [figures for result in results.values() for direction in DIRECTIONS for figures in result[direction].values()]
    elapsed = time.monotonic() - started
    if timings:
        spread = statistics.median((f["q3_ms"] - f["q1_ms"]) / f["median_ms"] for f in timings)
        waiting = statistics.median(f["wall_median_ms"] / f["median_ms"] - 1 for f in timings)
        print(f"noise: interquartile range {spread:.1%} of the median; wall-clock medians {waiting:.0%} above CPU time "
              f"(medians over all timings); load average {os.getloadavg()[0]:.2f} at the end; {elapsed:.0f} s")
    targets = [target for judgement in judgements.values() for target in judgement]
    print(f"targets met on every document: {sum(target['met'] is True for target in targets)} of {len(targets)}")
    rounds = sorted({n for result in results.values() for n in result["rounds"].values()})
    figures = {
        "python": platform.python_version(), "gil": gil, "machine": platform.machine(), "cpu": cpu_model(),
        "cpus": os.cpu_count(), "date": datetime.date.today().isoformat(),
        "repetitions": f"{rounds[0]}-{rounds[-1]}" if len(rounds) > 1 else (rounds or [0])[0],
        "load_average": [load, os.getloadavg()[0]], "seconds": elapsed,
        "libraries": {library.peer.name: {"version": library.version, "origin": library.origin,
                                          "decode": library.peer.decode, "encode": library.peer.encode}
                      for library in libraries},
        "missing": missing, "notes": notes, "documents": results,
        "verdict": judgements["encode"] + judgements["decode"],
    }
    args.output.write_text(json.dumps(figures, indent=1))
    print(f"figures written to {args.output}")
    write_chart(figures, args.chart or args.output.with_suffix(""))


def cpu_model():
    """The processor's name as the kernel gives it, or None."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), None)
    except OSError:
        return None


def write_chart(figures, stem):
    try:
        import chart
    except ImportError as error:  # matplotlib comes with the peers (requirements-bench.txt)
        print(f"chart not drawn: {error}; `make peers` installs matplotlib")
        return
    print(f"chart written to {' and '.join(map(str, chart.draw(figures, stem)))}")


if __name__ == "__main__":
    main(sys.argv[1:])
