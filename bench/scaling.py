"""Thread scaling on a free-threaded interpreter: the throughput of decodes and encodes on 1, 2, 4
and 8 threads, for tarvix and its peers installed in this interpreter.

    python bench/scaling.py [--docs NAME,...] [--threads 1,2,4,8] [--modes own,shared] [--peers NAME,...|all]
                            [--seconds S] [--repeats N] [--quick] [--no-gc] [--output PATH]

Run with the GIL off (PYTHON_GIL=0); `make bench-long` runs it on 3.14t. A thread count beyond the
CPUs this process may run on (os.sched_getaffinity; `taskset -c 8-14` gives 7) is left out, saying
so. Two modes:
  own     each thread works on its own copy: the document's bytes copied, and for an encode the
          value decoded by the thread itself, so that the objects belong to that thread, as they
          do in a server that handles one request per thread;
  shared  every thread works on one value (an encode) or one bytes object (a decode) made by the
          main thread: what contention on shared objects, their reference counts first, costs.

The documents: the shared corpus's twitter, citm_catalog and canada (skipped, saying so, where the
corpus is absent), and the contention cases, made here from a seeded generator:
  ints6k       one list of 6,000 ints from 2**20 to 2**30, none of them the interpreter's cached small ints
  strs6k       one list of 6,000 ASCII strings of 170 characters
  strtuple6k   the same strings in a tuple (encode only: decoded, it is strs6k)
  rows2k       one list of 2,000 lists [an 8-letter str, an int below 2**30, a float with 2 decimals]
  rowtuple2k   the same rows as a tuple of tuples (encode only: decoded, it is rows2k)
  records2k    one list of 2,000 dicts {"a": an 8-letter str, "b": an int below 2**30}

A measurement is a time window: every thread calls its call over and over until the window is
over, the collector on as users run it; the figure is the calls per second of all threads
together. Each library is measured on 1 thread and then on each larger count in turn, and that
series is repeated, so that drift in the machine's speed reaches every count alike. "xN" is the
N-thread throughput over the 1-thread throughput of the same repeat (N.00 is perfect scaling on N
cores), its median over the repeats with their range as its noise; "x tarvix" is tarvix's
throughput over the library's on the most threads; "busy" is the share of those windows that the
threads spent running rather than waiting (for the collector, which stops every thread, or for a
lock). The busy share depends little on how fast the machine happens to be, which the throughput
on a shared machine does: it tells what the threads lose to each other even where the ratios are
noisy.

The targets, each judged over the range of the repeats (UNSURE where the range reaches both sides,
or where two ranges compared overlap):
  each thread on its own copy: tarvix's 2 threads at least 1.9x its 1, on every document and
      direction, and its scaling ahead of every peer's;
  one shared value, encode: tarvix's 2 threads at least 1.8x its 1, 4 threads 3.5x, 8 threads 6x
      (where measured), and never below json's scaling with as many threads;
  decode, in both modes: tarvix's 2 threads at least 1.8x its 1.
"""

import argparse
import gc
import json
import os
import random
import statistics
import string
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import data
import harness
import peers

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "corpus" / "bench"
SHARED_DOCUMENTS = ("twitter", "citm_catalog", "canada")
DIRECTIONS = ("decode", "encode")
MODES = ("own", "shared")
THREADS = (1, 2, 4, 8)
# The peers that the scaling is compared with unless --peers says otherwise: json, which the
# shared encode's target names, and the two fastest of the other libraries that both decode and
# encode; every installed library takes the run past half an hour.
DEFAULT_PEERS = ("json", "msgspec", "ujson")
OWN_TARGET = 1.9
SHARED_ENCODE_TARGETS = {2: 1.8, 4: 3.5, 8: 6.0}
DECODE_TARGET = 1.8
ALPHANUMERIC = string.ascii_letters + string.digits


@dataclass(frozen=True)
class Case:
    """A value made here to make threads contend on one container's items."""
    name: str
    description: str
    make: Callable[[random.Random], object]  # the value as JSON decodes it
    shape: Callable[[object], object] | None = None  # what is encoded, where JSON has no such type

    @property
    def directions(self):
        return ("encode",) if self.shape else DIRECTIONS


def word(rng, length=8):
    return "".join(rng.choices(ALPHANUMERIC, k=length))


def rows(rng):
    return [[word(rng), rng.randrange(2**30), round(rng.uniform(-10_000, 10_000), 2)] for _ in range(2_000)]


def strings(rng):
    return [word(rng, 170) for _ in range(6_000)]


CASES = (
    Case("ints6k", "one list of 6,000 ints from 2**20 to 2**30",
         lambda rng: [rng.randrange(2**20, 2**30) for _ in range(6_000)]),
    Case("strs6k", "one list of 6,000 ASCII strings of 170 characters", strings),
    Case("strtuple6k", "strs6k's strings in a tuple (encode only)", strings, shape=tuple),
    Case("rows2k", "one list of 2,000 lists [str, int, float]", rows),
    Case("rowtuple2k", "rows2k as a tuple of tuples (encode only)", rows,
         shape=lambda value: tuple(map(tuple, value))),
    Case("records2k", "one list of 2,000 dicts {a: str, b: int}",
         lambda rng: [{"a": word(rng), "b": rng.randrange(2**30)} for _ in range(2_000)]),
)
BY_NAME = {case.name: case for case in CASES}
DOCUMENT_NAMES = (*SHARED_DOCUMENTS, *BY_NAME)


def window(calls, inputs, seconds):
    """(Calls per second of all threads together, the threads' mean share of the window spent
    running): len(inputs) threads, started together, each making its own call on its own input
    until SECONDS have passed on its clock. A share below 1 is time spent waiting: for a lock, or
    for the collector, which stops every thread while it runs."""
    barrier = threading.Barrier(len(inputs))
    rates = [0.0] * len(inputs)
    busy = [0.0] * len(inputs)

    def worker(index, call, argument):
        barrier.wait()
        started, cpu = time.perf_counter(), time.thread_time()
        deadline, count = started + seconds, 0
        while True:
            call(argument)
            count += 1
            now = time.perf_counter()
            if now >= deadline:
                break
        rates[index] = count / (now - started)
        busy[index] = (time.thread_time() - cpu) / (now - started)

    threads = [threading.Thread(target=worker, args=(index, call, argument))
               for index, (call, argument) in enumerate(zip(calls, inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(rates), statistics.mean(busy)


def own_value(document, decode, shape):
    """The value of DOCUMENT decoded, and shaped, on a thread of its own, which then owns its
    objects; handed over when done."""
    result = []
    thread = threading.Thread(target=lambda: result.append(shape(decode(document))))
    thread.start()
    thread.join()
    return result[0]


def thread_inputs(direction, document, shared_value, threads, shared, decode, shape):
    """The argument of each thread's calls: one shared object, or each thread's own."""
    if shared:
        return [document if direction == "decode" else shared_value] * threads
    copies = [bytes(bytearray(document)) for _ in range(threads)]
    if direction == "decode":
        return copies
    return [own_value(copy, decode, shape) for copy in copies]


def thread_calls(library, direction, threads):
    """The call for each thread. A library with state of its own (a parser object) gets one per
    thread, as it would in a program: such objects are not made to be shared between threads."""
    loaded = [library] + [peers.load(library.peer) if library.peer.setup else library for _ in range(threads - 1)]
    return [each.decode if direction == "decode" else each.encode for each in loaded]


def scaling(library, direction, document, shared_value, shared, decode, shape, counts, seconds, repeats):
    """{"rates": {N: median calls per second}, "ratios": {N: [N threads' rate over 1 thread's, per
    repeat]}, "busy": {N: the median share of the windows that the threads spent running}}, N a
    string (the JSON file's keys) for each thread count of COUNTS, which starts with 1."""
    most = max(counts)
    calls = thread_calls(library, direction, most)
    inputs = thread_inputs(direction, document, shared_value, most, shared, decode, shape)
    window(calls[:1], inputs[:1], seconds / 5)  # warm-up
    rates = {count: [] for count in counts}
    busy = {count: [] for count in counts}
    for _ in range(repeats):
        for count in counts:
            rate, share = window(calls[:count], inputs[:count], seconds)
            rates[count].append(rate)
            busy[count].append(share)
    return {"rates": {str(count): statistics.median(rates[count]) for count in counts},
            "ratios": {str(count): [rate / one for one, rate in zip(rates[1], rates[count])] for count in counts[1:]},
            "busy": {str(count): statistics.median(busy[count]) for count in counts}}


def load_document(name):
    """(The document's bytes, the shape of what is encoded or None), or None where the shared
    corpus is absent."""
    if name in BY_NAME:
        case = BY_NAME[name]
        return harness.compact_json(case.make(random.Random(f"{data.SEED}:scaling:{name}"))), case.shape
    if name in data.SHAPES:
        return data.generate(name), None
    path = SHARED / f"{name}.json"
    return (path.read_bytes(), None) if path.is_file() else None


def thread_counts(wanted, available):
    """(The thread counts to measure, 1 first, those left out): the WANTED counts that AVAILABLE
    CPUs can run each on a core of its own."""
    counts = sorted({1, *wanted})
    return [count for count in counts if count <= available], [count for count in counts if count > available]


def chosen_libraries(libraries, names):
    """tarvix and the libraries NAMES (a list, or None for every one)."""
    return [library for library in libraries
            if library.peer.name == peers.SUBJECT or names is None or library.peer.name in names]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", default=",".join(DOCUMENT_NAMES),
                        help=f"comma-separated, of: {', '.join((*DOCUMENT_NAMES, *data.SHAPES))}")
    parser.add_argument("--threads", default=",".join(map(str, THREADS)),
                        help="comma-separated thread counts (1 is always measured; those beyond the CPUs are left out)")
    parser.add_argument("--modes", default=",".join(MODES), help="comma-separated, of: own, shared")
    parser.add_argument("--shared", action="store_true", help="measure the shared mode too (as --modes does by default)")
    parser.add_argument("--peers", default=",".join(DEFAULT_PEERS),
                        help="comma-separated peers beside tarvix, or all (every installed library)")
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one window")
    parser.add_argument("--repeats", type=int, default=3, help="of each series of windows (1 thread, then the others)")
    parser.add_argument("--quick", action="store_true", help="0.2 s windows, 2 repeats")
    parser.add_argument("--no-gc", action="store_true",
                        help="the collector off: how much of the scaling its stop-the-world passes cost")
    parser.add_argument("--output", type=Path, default=HERE / "results-scaling.json")
    # `make bench-long` passes its BENCH_ARGS here too; the options of bench/run.py alone are ignored.
    args, _ = parser.parse_known_args(argv)
    if args.quick:
        args.seconds, args.repeats = 0.2, 2
    args.docs = args.docs.split(",")
    unknown = set(args.docs) - set(DOCUMENT_NAMES) - set(data.SHAPES)
    args.modes = args.modes.split(",")
    if args.shared and "shared" not in args.modes:
        args.modes.append("shared")
    unknown_modes = set(args.modes) - set(MODES)
    if unknown or unknown_modes:
        parser.error(f"unknown {', '.join(sorted(unknown | unknown_modes))}")
    try:
        args.threads = [int(count) for count in args.threads.split(",")]
    except ValueError:
        parser.error(f"--threads takes counts such as 1,2,4,8, not {args.threads}")
    args.peers = None if args.peers == "all" else args.peers.split(",")
    unknown_peers = set(args.peers or ()) - {peer.name for peer in peers.PEERS}
    if unknown_peers:
        parser.error(f"unknown peers {', '.join(sorted(unknown_peers))}; choose from "
                     f"{', '.join(peer.name for peer in peers.PEERS)}, or all")
    return args


def main(argv):
    args = parse_args(argv)
    if args.no_gc:
        gc.disable()
    gil = harness.gil_enabled()
    available = len(os.sched_getaffinity(0))
    counts, beyond = thread_counts(args.threads, available)
    loaded, missing = peers.load_all()
    libraries = chosen_libraries(loaded, args.peers)
    print(f"\nthread scaling: Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"{os.cpu_count()} CPUs, {available} of them for this process, load average {os.getloadavg()[0]:.2f}; "
          f"{args.seconds:g} s windows, {args.repeats} repeats, gc {'off' if args.no_gc else 'on'}; threads "
          f"{', '.join(map(str, counts))}" + (f" ({', '.join(map(str, beyond))} left out: more than the CPUs)"
                                              if beyond else ""))
    print("libraries: " + ", ".join(library.peer.name for library in libraries))
    for name, reason in missing.items():
        if args.peers is None or name in args.peers or name == peers.SUBJECT:
            print(f"  {name}: MISSING: {reason}")
    if gil:
        print("  the GIL is enabled: threads take turns, so these figures say nothing about scaling")
    if len(counts) < 2:
        sys.exit("one CPU only: nothing to scale over")
    decode = next(library.decode for library in libraries if library.peer.name == peers.SUBJECT)
    results = {}
    for name in args.docs:
        loaded_document = load_document(name)
        if loaded_document is None:
            print(f"\n{name}.json: absent (no shared corpus at {SHARED}), skipped")
            continue
        document, shape = loaded_document
        shape = shape or (lambda value: value)
        shared_value = shape(json.loads(document))
        directions = BY_NAME[name].directions if name in BY_NAME else DIRECTIONS
        results[name] = {}
        for direction in directions:
            for mode in args.modes:
                row = {}
                for library in libraries:
                    if (library.decode if direction == "decode" else library.encode) is None:
                        continue
                    print(f"\r\x1b[K{name} {direction} {mode}: {library.peer.name}", end="", file=sys.stderr, flush=True)
                    row[library.peer.name] = scaling(library, direction, document, shared_value, mode == "shared",
                                                     decode, shape, counts, args.seconds, args.repeats)
                results[name][f"{direction} {mode}"] = row
        print("\r\x1b[K", end="", file=sys.stderr)
        print_document(name, results[name], counts)
    judgement = verdict(results)
    print_verdict(judgement)
    args.output.write_text(json.dumps({"python": sys.version.split()[0], "gil": gil, "cpus": os.cpu_count(),
                                       "available_cpus": available, "threads": counts, "seconds": args.seconds,
                                       "repeats": args.repeats, "documents": results, "verdict": judgement},
                                      indent=1))
    print(f"figures written to {args.output}")


def spread(ratios):
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def print_document(name, result, counts):
    case = BY_NAME.get(name)
    print(f"\n{name}{f' ({case.description})' if case else ''}: calls per second of all threads together")
    most = str(max(counts))
    print(f"{'':22}{'1 thread':>10}  " + "".join(f"{f'x{count} (range)':<19}" for count in counts[1:])
          + f"{f'x tarvix':>8}{f'busy':>6}  (on {most} threads)")
    for what, row in result.items():
        ours = row.get(peers.SUBJECT, {}).get("rates", {}).get(most)
        print(what)
        for library, figures in row.items():
            behind = ours / figures["rates"][most] if ours else float("nan")
            print(f"  {library:20}{figures['rates']['1']:10.1f}  "
                  + "".join(f"{spread(figures['ratios'][str(count)]):<19}" for count in counts[1:])
                  + f"{behind:8.2f}{figures['busy'][most]:6.2f}")


# --- Verdict ---------------------------------------------------------------------------------------

def at_least(ratios, target):
    """Whether RATIOS (one per repeat) reach TARGET: by their median, UNSURE where their range
    reaches both sides."""
    return harness.decide(lambda ratio: ratio >= target, statistics.median(ratios), (min(ratios), max(ratios)))


def not_behind(ours, theirs):
    """Whether the scaling OURS is at least THEIRS by the medians; UNSURE where the ranges overlap,
    as the order of two medians within each other's noise may not survive another run."""
    if min(ours) <= max(theirs) and min(theirs) <= max(ours):
        return harness.UNSURE
    return statistics.median(ours) >= statistics.median(theirs)


def figure(subject, decisions, text, ratios):
    """One figure of a target, in harness.judged's form: met if every one of DECISIONS is; its
    spread the half-width of tarvix's range relative to its median."""
    median = statistics.median(ratios)
    return {"document": subject, "figure": text, "met": harness.combined(decisions),
            "spread": (max(ratios) - min(ratios)) / 2 / median if median else None}


def own_figures(results):
    """Each thread on its own copy, 2 threads: tarvix at least OWN_TARGET, ahead of every peer."""
    figures = []
    for name, result in results.items():
        for direction in DIRECTIONS:
            row = result.get(f"{direction} own", {})
            ours = row.get(peers.SUBJECT, {}).get("ratios", {}).get("2")
            if ours is None:
                continue
            others = {library: figures["ratios"]["2"] for library, figures in row.items() if library != peers.SUBJECT}
            best = max(others, key=lambda library: statistics.median(others[library]), default=None)
            decisions, text = [at_least(ours, OWN_TARGET)], f"tarvix {spread(ours)}"
            if best is not None:
                decisions.append(not_behind(ours, others[best]))
                text += f"; best peer {best} {spread(others[best])}"
            figures.append(figure(f"{name} {direction}", decisions, text, ours))
    return figures


def shared_encode_figures(results):
    """One shared value encoded on N threads: tarvix at least SHARED_ENCODE_TARGETS[N], and not
    behind json's scaling."""
    figures = []
    for name, result in results.items():
        row = result.get("encode shared", {})
        for count, target in SHARED_ENCODE_TARGETS.items():
            ours = row.get(peers.SUBJECT, {}).get("ratios", {}).get(str(count))
            if ours is None:
                continue
            decisions, text = [at_least(ours, target)], f"tarvix {spread(ours)}"
            reference = row.get(peers.REFERENCE, {}).get("ratios", {}).get(str(count))
            if reference is not None:
                decisions.append(not_behind(ours, reference))
                text += f"; {peers.REFERENCE} {spread(reference)}"
            figures.append(figure(f"{name} x{count}", decisions, text, ours))
    return figures


def decode_figures(results):
    """A decode on 2 threads, in each mode measured: tarvix at least DECODE_TARGET."""
    figures = []
    for name, result in results.items():
        for mode in MODES:
            ours = result.get(f"decode {mode}", {}).get(peers.SUBJECT, {}).get("ratios", {}).get("2")
            if ours is not None:
                figures.append(figure(f"{name} {mode}", [at_least(ours, DECODE_TARGET)], f"tarvix {spread(ours)}",
                                      ours))
    return figures


def verdict(results):
    """The targets (harness.judge's form), each over the documents measured; one without a figure
    (a mode or a thread count not measured) left out."""
    encode_targets = "; ".join(f"{target:g}x with {count}" for count, target in SHARED_ENCODE_TARGETS.items())
    targets = harness.judge([
        (f"each thread on its own copy, 2 threads: tarvix >= {OWN_TARGET}x its 1 thread, and its scaling ahead of "
         "every peer's", own_figures(results)),
        (f"one shared value, encode: tarvix >= {encode_targets} (where measured), and never below "
         f"{peers.REFERENCE}'s scaling", shared_encode_figures(results)),
        (f"decode, each mode, 2 threads: tarvix >= {DECODE_TARGET}x its 1 thread", decode_figures(results)),
    ])
    return [target for target in targets if target["figures"]]


def print_verdict(judgement):
    harness.print_verdict(judgement, "scaling verdict (median (range) over the repeats; UNSURE where a range reaches "
                                     "both sides of a target, or two compared ranges overlap)", "no documents")
    print(harness.verdict_count(judgement, "document"))


if __name__ == "__main__":
    main(sys.argv[1:])
