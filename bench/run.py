"""Compares tarvix with other JSON libraries on a set of documents: time of decode and encode,
peak memory of one call, and tarvix's instruction count.

    .venv/bin/python bench/run.py [--quick] [--docs NAME,...] [--reps N] [--no-memory] [--no-callgrind]
                                  [--output FILE] [--chart STEM]

`make bench` installs the other libraries (bench/install-peers) and runs this with the defaults.
The documents are the generated ones of data.py and, where the shared corpus is present, its three
benchmark documents. Every library is timed in the same loop, in an order rotated at each
repetition, so that drift in the machine's speed reaches all of them alike; the figure is the
median of the CPU time of one call. Each decode is checked against the json module's once per
document. The table goes to stdout, progress to stderr, all figures to bench/results.json, and
the chart of the times relative to tarvix's (bench/chart.py) to bench/results.png and .svg.

The decode floor: the time to build the very objects of a decoded document, with the decoder's
constructors and in its order, from a form already parsed (floor.cpp, compiled here for the running
interpreter), timed in the same loop as the libraries. tarvix's decode time over the floor is the
share of a decode that goes to parsing rather than to making objects.
"""

import argparse
import datetime
import gc
import json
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
DEFAULT_REPS, QUICK_REPS = 21, 3
# The project's targets, judged on the shared documents.
FASTEST_PEER_RATIO, JSON_RATIO, ENCODE_PEAK_PER_OUTPUT = 1.2, 4.0, 2.5
# The decode targets, judged on every document: every peer but the one with a key cache at least
# this much slower, that one no faster, json at least this much slower, and the decode at most
# this multiple of the floor.
DECODE_PEER_RATIO, DECODE_CACHING_PEER, DECODE_JSON_RATIO, DECODE_FLOOR_RATIO = 1.2, "msgspec", 2.5, 1.25
SUBJECT, REFERENCE, FLOOR = peers.SUBJECT, peers.REFERENCE, measure.FLOOR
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


def time_calls(calls, argument, reps, progress, phase):
    """{name: ([CPU ns], [wall-clock ns])}, one of each per repetition. Each repetition runs every
    call once, starting one further along the list than the last; the collector is off during a
    call, as timeit has it. The CPU time of this thread is the figure that counts: on a shared
    machine the wall clock also counts the time the thread waits while others run."""
    names = list(calls)
    samples = {name: ([], []) for name in names}
    for rep in range(reps):
        progress(phase, f"repetition {rep + 1}/{reps}")
        shift = rep % len(names)
        for name in names[shift:] + names[:shift]:
            gc.disable()
            wall, cpu = time.perf_counter_ns(), time.thread_time_ns()
            result = calls[name](argument)
            cpu, wall = time.thread_time_ns() - cpu, time.perf_counter_ns() - wall
            gc.enable()
            del result
            samples[name][0].append(cpu)
            samples[name][1].append(wall)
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


def floor_call(helpers, reference):
    """The floor's replay of REFERENCE's objects, as a call that ignores its argument."""
    tape = helpers.floor.prepare(reference)
    return lambda _: helpers.floor.build(tape)


def bench_direction(name, direction, path, document, reference, libraries, args, progress, helpers):
    """Checks, times and measures every library that has the call; adds to RESULT. A decode also
    times the floor, in the same loop; it is left out of the peers' figures."""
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
    if direction == "decode" and helpers.floor is not None:
        calls[FLOOR] = floor_call(helpers, reference)
        if problem := first_difference(calls[FLOOR](argument), reference):
            problems["floor"] = problem
    samples = time_calls(calls, argument, args.reps, progress, f"{name}: timing {direction}")
    timings = {peer: summarise(*times) for peer, times in samples.items()}
    subject = timings.get(SUBJECT)
    for figures in timings.values():
        figures["ratio"] = figures["median_ms"] / subject["median_ms"] if subject else None
    memory = {}
    if not args.no_memory:
        for peer in calls.keys() - {FLOOR}:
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
    result = {"size": len(document), "problems": {}, "memory": {}, "instructions": {}}
    for direction in DIRECTIONS:
        timings, problems, memory, instructions = bench_direction(
            name, direction, path, document, reference, libraries, args, progress, helpers)
        result[direction] = timings
        result["problems"].update(problems)
        for peer, figures in memory.items():
            result["memory"].setdefault(peer, {})[direction] = figures
        if SUBJECT in instructions:
            result["instructions"][direction] = instructions[SUBJECT]
        if FLOOR in instructions:
            result["instructions"]["decode floor"] = instructions[FLOOR]
    floor = result["decode"].pop(FLOOR, None)
    if floor is not None:
        counts = result["instructions"]
        result["floor"] = {**floor, "ratio": ratio(result["decode"].get(SUBJECT), floor, "median_ms"),
                           "instruction_ratio": ratio(counts, counts, "decode", "decode floor")}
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
    for what, problem in result["problems"].items():
        print(f"  MISMATCH {what}: {problem}")
    if not result["problems"]:
        print("  check: every decode equals json's; every encode decodes back to the same value")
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
    counts = [f"{direction} " + (f"{figures:,}" if isinstance(figures, int) else figures["error"])
              for direction, figures in result["instructions"].items()]
    if counts:
        print(f"  tarvix's instructions for one call (callgrind): {', '.join(counts)}")
    if floor := result.get("floor"):
        instructions = floor["instruction_ratio"]
        print(f"  decode floor {floor['median_ms']:.2f} ms: tarvix's decode is {number(floor['ratio'])}x the floor"
              + ("" if instructions is None else f" ({instructions:.2f}x in instructions)"))


def ratio(numerator, denominator, key, denominator_key=None):
    """numerator[key] / denominator[denominator_key or key], or None where either is not measured."""
    try:
        return numerator[key] / denominator[denominator_key or key]
    except (TypeError, KeyError, ZeroDivisionError):
        return None


def decode_verdict(results):
    """The decode targets on every document, in the form of `verdict`."""
    peer_ratio, caching_peer, vs_json, floor, peak = [], [], [], [], []
    for name, result in results.items():
        ratios = {peer: figures["ratio"] for peer, figures in result["decode"].items()
                  if peer not in (SUBJECT, DECODE_CACHING_PEER) and figures["ratio"]}
        best = min(ratios, key=ratios.get, default=None)
        peer_ratio.append(judged(name, "", ratios.get(best), lambda r: r >= DECODE_PEER_RATIO, f" ({best})"))
        caching_peer.append(judged(name, "", result["decode"].get(DECODE_CACHING_PEER, {}).get("ratio"),
                                   lambda r: r >= 1.0))
        vs_json.append(judged(name, "", result["decode"].get(REFERENCE, {}).get("ratio"),
                              lambda r: r >= DECODE_JSON_RATIO))
        floor.append(judged(name, "", result.get("floor", {}).get("ratio"), lambda r: r <= DECODE_FLOOR_RATIO))
        memory = result["memory"]
        decode = memory.get(SUBJECT, {}).get("decode"), memory.get(REFERENCE, {}).get("decode")
        peak.append(judged(name, "", ratio(*decode, "traced"), lambda r: r <= 1.0, rss_aside(ratio(*decode, "rss"))))
    targets = ((f"decode: fastest peer but {DECODE_CACHING_PEER}'s median >= {DECODE_PEER_RATIO}x tarvix's",
                peer_ratio),
               (f"decode: {DECODE_CACHING_PEER}'s median >= tarvix's", caching_peer),
               (f"decode: json's median >= {DECODE_JSON_RATIO:g}x tarvix's", vs_json),
               (f"decode: tarvix's median <= {DECODE_FLOOR_RATIO}x the floor's", floor),
               ("decode: tarvix's peak <= json's (tarvix's / json's)", peak))
    return judge(targets)


def judge(targets):
    """[{"target", "met", "figures"}] for (target, figures) pairs; met is None unless all were judged."""
    judgement = []
    for target, figures in targets:
        met = [figure["met"] for figure in figures]
        judgement.append({"target": target, "met": all(met) if figures and None not in met else None,
                          "figures": figures})
    return judgement


def judged(document, label, value, passes, aside=""):
    """One figure of a target: {"document", "figure", "met"}; met is None when it is missing."""
    return {"document": document, "figure": f"{label}{'-' if value is None else f'{value:.2f}'}{aside}",
            "met": None if value is None else passes(value)}


def rss_aside(value):
    return "" if value is None else f" (rss {value:.2f})"


def verdict(results):
    """[{"target", "met", "figures"}] on the shared documents; met is None unless all were judged."""
    shared = [name for name in SHARED_DOCUMENTS if name in results]
    fastest, vs_json, decode_peak, encode_peak = [], [], [], []
    for name in shared:
        for direction in DIRECTIONS:
            ratios = {peer: figures["ratio"] for peer, figures in results[name][direction].items()
                      if peer != SUBJECT and figures["ratio"]}
            best = min(ratios, key=ratios.get, default=None)
            fastest.append(judged(name, f"{direction} ", ratios.get(best), lambda r: r >= FASTEST_PEER_RATIO,
                                  f" ({best})"))
            vs_json.append(judged(name, f"{direction} ", ratios.get(REFERENCE), lambda r: r >= JSON_RATIO))
        memory = results[name]["memory"]
        decode = memory.get(SUBJECT, {}).get("decode"), memory.get(REFERENCE, {}).get("decode")
        decode_peak.append(judged(name, "", ratio(*decode, "traced"), lambda r: r <= 1.0,
                                  rss_aside(ratio(*decode, "rss"))))
        encode = memory.get(SUBJECT, {}).get("encode")
        encode_peak.append(judged(name, "", ratio(encode, encode, "traced", "output"),
                                  lambda r: r <= ENCODE_PEAK_PER_OUTPUT, rss_aside(ratio(encode, encode, "rss", "output"))))
    targets = ((f"fastest peer's median >= {FASTEST_PEER_RATIO}x tarvix's", fastest),
               (f"json's median >= {JSON_RATIO:g}x tarvix's", vs_json),
               ("tarvix's decode peak <= json's (tarvix's / json's)", decode_peak),
               (f"tarvix's encode peak <= {ENCODE_PEAK_PER_OUTPUT:g}x its output (peak / output)", encode_peak))
    return judge(targets)


VERDICT_WORDS = {True: "MET", False: "NOT MET", None: "NOT JUDGED"}


def print_verdict(judgement, heading="verdict on the shared documents"):
    print(f"\n{heading} (speed: x = peer's median / tarvix's; memory judged on the traced peak, rss shown "
          "alongside):")
    for target in judgement:
        print(f"  {VERDICT_WORDS[target['met']]:11}{target['target']}")
        documents = dict.fromkeys(figure["document"] for figure in target["figures"])
        for document in documents:
            texts = [figure["figure"] for figure in target["figures"] if figure["document"] == document]
            print(f"  {'':11}  {document:14}{'   '.join(texts)}")
        if not documents:
            print(f"  {'':11}  no shared documents")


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
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_REPS} repetitions instead of {DEFAULT_REPS}")
    parser.add_argument("--reps", type=int, help="repetitions of each timed call")
    parser.add_argument("--docs", help=f"comma-separated documents to run, of: {', '.join(DOCUMENTS)}")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak memory measurements")
    parser.add_argument("--no-callgrind", action="store_true", help="skip tarvix's instruction counts")
    parser.add_argument("--output", type=Path, default=HERE / "results.json", help="where the JSON figures go")
    parser.add_argument("--chart", type=Path, help="the chart's path without suffix (default: --output's)")
    args = parser.parse_args(argv)
    args.reps = args.reps or (QUICK_REPS if args.quick else DEFAULT_REPS)
    args.docs = args.docs.split(",") if args.docs else list(DOCUMENTS)
    unknown = set(args.docs) - set(DOCUMENTS)
    if unknown:
        parser.error(f"unknown documents {', '.join(sorted(unknown))}; choose from {', '.join(DOCUMENTS)}")
    return args


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    libraries, missing = peers.load_all()
    if SUBJECT not in {library.peer.name for library in libraries}:
        sys.exit(f"tarvix is not importable: {missing.get(SUBJECT)}; run `make install`")
    print_peers(libraries, missing)
    load = os.getloadavg()[0]
    print(f"machine: {os.cpu_count()} CPUs, load average {load:.2f} at the start; Python {platform.python_version()}")
    print(f"ms: median over {args.reps} rounds (all libraries in turn) of the CPU time of one call, gc off during\n"
          "    the call; CPU time, as the wall clock also counts waits for the shared CPUs (it is in results.json)\n"
          "x tarvix: the library's median over tarvix's (above 1: tarvix is faster)\n"
          "peak MB of one call, each in a fresh interpreter: traced = tracemalloc's peak (allocations through\n"
          "    Python's allocators only); rss = growth of the peak resident size")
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
            print(f"decode floor skipped: {error}")
        if not args.no_callgrind:
            try:
                helpers.region = measure.build_region_library(workdir)
            except measure.MeasurementError as error:
                print(f"callgrind counts skipped: {error}")
        for name, source, path in documents:
            results[name] = bench_document(name, path, libraries, args, progress, helpers)
            results[name]["source"] = source
            progress.clear()
            print_document(name, source, results[name], libraries)
    judgement = verdict(results)
    print_verdict(judgement)
    decode_judgement = decode_verdict(results)
    print_verdict(decode_judgement, "decode verdict on every document")
    timings = [figures for result in results.values() for direction in DIRECTIONS for figures in result[direction].values()]
    elapsed = time.monotonic() - started
    if timings:
        spread = statistics.median((f["q3_ms"] - f["q1_ms"]) / f["median_ms"] for f in timings)
        waiting = statistics.median(f["wall_median_ms"] / f["median_ms"] - 1 for f in timings)
        print(f"noise: interquartile range {spread:.1%} of the median; wall-clock medians {waiting:.0%} above CPU time "
              f"(medians over all timings); load average {os.getloadavg()[0]:.2f} at the end; {elapsed:.0f} s")
    figures = {
        "python": platform.python_version(), "machine": platform.machine(), "cpu": cpu_model(), "cpus": os.cpu_count(),
        "date": datetime.date.today().isoformat(),
        "repetitions": args.reps, "load_average": [load, os.getloadavg()[0]], "seconds": elapsed,
        "libraries": {library.peer.name: {"version": library.version, "origin": library.origin,
                                          "decode": library.peer.decode, "encode": library.peer.encode}
                      for library in libraries},
        "missing": missing, "notes": notes, "documents": results,
        "verdict": judgement, "decode_verdict": decode_judgement,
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
