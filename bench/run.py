"""Compares tarvix with other JSON libraries on a set of documents: time of decode and encode, the
floors of both, peak memory of one call, and on request tarvix's instruction count.

    .venv/bin/python bench/run.py [--long | --quick | --rounds N] [--docs NAME,...]
                                  [--memory targets|all|none] [--callgrind] [--output FILE] [--chart STEM]

`make bench` installs the other libraries (bench/install-peers) and runs this with the defaults;
`make bench-long` with --long. The documents are the generated ones of data.py and, where the
shared corpus is present, its three benchmark documents. Every library is timed in the same loop,
in an order rotated at each round, so that drift in the machine's speed reaches all of them alike;
the figure is the median of the CPU time of one call. By default the rounds go on until every
library's time relative to tarvix's is known closely enough (see `settled` in harness.py, which
bench/kinds.py shares), within fixed bounds. Each decode is checked against the json module's once
per document, each encode by decoding it back. The table goes to stdout, progress to stderr, all
figures to bench/results.json, and the chart of the times relative to tarvix's (bench/chart.py) to
bench/results.png and .svg.

The floors (floor.cpp, compiled here for the running interpreter), each timed in the same loop as
the libraries: the decode floor builds the very objects of a decoded document, with the decoder's
constructors and in its order, from a form already parsed; the encode floor walks the value as an
encoder does and copies every scalar's and key's text, already formatted. tarvix's time over a
floor is the share of its work that goes to parsing, or to formatting and escaping, rather than to
making or walking the objects.
"""

import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import data
import harness
import measure
import peers
from harness import (DIRECTIONS, REFERENCE, SUBJECT, Progress, checked_calls, first_byte_difference, judge, judged,
                     lowest_bounds, number, peer_ratios, ratio_bounds)

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "corpus" / "bench"
SHARED_DOCUMENTS = ("canada", "citm_catalog", "twitter")
DOCUMENTS = (*data.SHAPES, *SHARED_DOCUMENTS)
# The targets, judged on every document. Encode: this peer's median and json's at least these
# multiples of tarvix's, and tarvix's traced peak at most this multiple of its output's length.
ENCODE_PEER, ENCODE_PEER_RATIO, ENCODE_JSON_RATIO, ENCODE_PEAK_PER_OUTPUT = "msgspec", 1.2, 4.0, 1.25
# Decode: every peer but those that keep a key cache across calls at least this much slower,
# those no faster, json at least this much slower, tarvix at most this multiple of the floor, and
# its traced peak no higher than json's.
DECODE_PEER_RATIO, DECODE_JSON_RATIO, DECODE_FLOOR_RATIO = 1.2, 2.5, 1.25
CACHING_PEERS = peers.CACHING
FLOOR = measure.FLOOR
# The peak memory measured by default: what the targets compare.
TARGET_MEMORY = ((SUBJECT, "decode"), (REFERENCE, "decode"), (SUBJECT, "encode"))
MB = 1e6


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


def check_floor(direction, call, expected):
    """What is wrong with a floor's result, or None: the decode floor's must equal the value, the
    encode floor's must be json's compact output, byte for byte."""
    try:
        if direction == "decode":
            return expected.difference(call(None))
        return first_byte_difference(call(None), expected.text)
    except Exception as error:
        return f"raised {type(error).__name__}: {str(error)[:80]}"


def memory_measured(args, peer, direction):
    """Whether this run measures PEER's peak memory for DIRECTION (--memory)."""
    return args.memory == "all" or (args.memory == "targets" and (peer, direction) in TARGET_MEMORY)


def bench_direction(name, direction, path, document, expected, libraries, args, progress, helpers):
    """Checks, times and measures every library that has the call, and the floor in the same loop.
    Returns (timings with the floor's, problems, memory, instructions)."""
    reference = expected.value
    argument = document if direction == "decode" else reference
    calls, problems = checked_calls(libraries, direction, document, expected)
    if helpers.floor is not None:
        try:
            calls[FLOOR] = floor_call(helpers, direction, reference)
        except Exception as error:
            problems[f"{direction} floor"] = f"no tape: {type(error).__name__}: {str(error)[:80]}"
        else:
            if problem := check_floor(direction, calls[FLOOR], expected):
                problems[f"{direction} floor"] = problem
    timings = harness.timings(calls, argument, args.rounds, progress, f"{name}: timing {direction}")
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
    expected = harness.Expected.of(json.loads(document))
    result = {"size": len(document), "rounds": {}, "floors": {}, "problems": {}, "memory": {}, "instructions": {}}
    for direction in DIRECTIONS:
        timings, problems, memory, instructions = bench_direction(
            name, direction, path, document, expected, libraries, args, progress, helpers)
        floor = timings.pop(FLOOR, None)
        result[direction] = timings
        result["rounds"][direction] = harness.rounds_taken(timings)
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


def rss_aside(value):
    return "" if value is None else f" (rss {value:.2f})"


def encode_verdict(results):
    """The encode targets on every document, in the form of `judge`."""
    vs_peer, vs_json, peak = [], [], []
    for name, result in results.items():
        ratios = peer_ratios(result["encode"])
        # A peer faster than the named one is shown beside it, though it is not judged.
        faster = {peer: value for peer, value in ratios.items() if value < ratios.get(ENCODE_PEER, 0)}
        fastest = min(faster, key=faster.get, default=None)
        vs_peer.append(judged(name, ratios.get(ENCODE_PEER), lambda r: r >= ENCODE_PEER_RATIO,
                              "" if fastest is None else f" ({fastest} {faster[fastest]:.2f})",
                              ratio_bounds(result["encode"].get(ENCODE_PEER))))
        vs_json.append(judged(name, ratios.get(REFERENCE), lambda r: r >= ENCODE_JSON_RATIO,
                              bounds=ratio_bounds(result["encode"].get(REFERENCE))))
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
        # Every peer must be slower, so the target judges the lowest ratio, and its interval is the
        # lowest of the peers' intervals.
        vs_peers.append(judged(name, ratios.get(best), lambda r: r >= DECODE_PEER_RATIO, f" ({best})",
                               lowest_bounds(result["decode"][peer] for peer in ratios)))
        caching = {peer: value for peer, value in peer_ratios(result["decode"]).items() if peer in CACHING_PEERS}
        slowest_cache = judged(name, min(caching.values(), default=None), lambda r: r >= 1.0,
                               bounds=lowest_bounds(result["decode"][peer] for peer in caching))
        vs_caching.append({**slowest_cache,
                           "figure": "   ".join(f"{peer} {value:.2f}" for peer, value in caching.items()) or "-"})
        vs_json.append(judged(name, ratios.get(REFERENCE), lambda r: r >= DECODE_JSON_RATIO,
                              bounds=ratio_bounds(result["decode"].get(REFERENCE))))
        # The floor's interval is that of its ratio to tarvix, relative, which its inverse shares.
        decode_floor = result["floors"].get("decode", {})
        floor.append(judged(name, decode_floor.get("ratio"), lambda r: r <= DECODE_FLOOR_RATIO,
                            bounds=ratio_bounds(decode_floor)))
        memory = result["memory"]
        decode = memory.get(SUBJECT, {}).get("decode"), memory.get(REFERENCE, {}).get("decode")
        peak.append(judged(name, ratio(*decode, "traced"), lambda r: r <= 1.0, rss_aside(ratio(*decode, "rss"))))
    caching = " and ".join(CACHING_PEERS)
    return judge(((f"decode: every peer but {caching} >= {DECODE_PEER_RATIO}x tarvix's (the fastest named)", vs_peers),
                  (f"decode: {caching} (key caches) >= tarvix's", vs_caching),
                  (f"decode: json's median >= {DECODE_JSON_RATIO:g}x tarvix's", vs_json),
                  (f"decode: tarvix's median <= {DECODE_FLOOR_RATIO}x the floor's", floor),
                  ("decode: tarvix's peak <= json's (tarvix's / json's)", peak)))


def parse_args(argv):
    args = harness.parse_args(argv, __doc__.split("\n\n")[0], "docs", DOCUMENTS, "results.json")
    args.memory = "none" if args.no_memory else args.memory or ("all" if args.long else "targets")
    args.callgrind = (args.callgrind or args.long) and not args.no_callgrind
    return args


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    libraries, missing = peers.load_all()
    if SUBJECT not in {library.peer.name for library in libraries}:
        sys.exit(f"tarvix is not importable: {missing.get(SUBJECT)}; run `make install`")
    harness.print_peers(libraries, missing)
    load = os.getloadavg()[0]
    harness.print_machine(load)
    print(f"ms: {harness.timing_legend(args.rounds)}\n"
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
    figures = harness.conclude(args, "document", results, judgements, libraries, missing, load, started,
                               "speed: x = peer's median / tarvix's; memory judged on the traced peak, rss shown "
                               "alongside", notes=notes, documents=results)
    write_chart(figures, args.chart or args.output.with_suffix(""))


def write_chart(figures, stem):
    try:
        import chart
    except ImportError as error:  # matplotlib comes with the peers (requirements-bench.txt)
        print(f"chart not drawn: {error}; `make peers` installs matplotlib")
        return
    print(f"chart written to {' and '.join(map(str, chart.draw(figures, stem)))}")


if __name__ == "__main__":
    main(sys.argv[1:])
