"""Thread scaling on a free-threaded interpreter: the throughput of decodes and encodes on one
thread and on two, for tarvix and every peer installed in this interpreter.

    python bench/scaling.py [--docs NAME,...] [--seconds S] [--repeats N] [--shared] [--output PATH]

Run with the GIL off (PYTHON_GIL=0); `make bench-long` runs it on 3.14t. Each thread works on its
own copy: the document's bytes copied, and for an encode the value decoded by the thread itself,
so that the objects belong to that thread, as they do in a server that handles one request per
thread. With --shared, the same again with both threads working on one value (and one bytes
object) made by the main thread: what contention on shared objects costs.

A measurement is a time window: every thread calls its call over and over until the window is
over, the collector on as users run it; the figure is the calls per second of all threads
together. Each library is measured on one thread and then on two, and that pair is repeated, so
that drift in the machine's speed reaches both alike. "x 1 thread" is the two-thread throughput
over the one-thread throughput of the same repeat (2.00 is perfect scaling on two cores), its
median over the repeats with their range as its noise; "x tarvix" is tarvix's two-thread
throughput over the library's; "busy" is the share of the two-thread windows that the threads
spent running rather than waiting (for the collector, which stops every thread, or for a lock).
The busy share depends little on how fast the machine happens to be, which the throughput on a
shared machine does: it tells what the threads lose to each other even where the ratios are noisy.

The target, on each document and direction with each thread on its own copy: tarvix's two
threads at least 1.9x its one, and its scaling ahead of every peer's (by the medians).
"""

import argparse
import gc
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import data
import harness
import peers

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "corpus" / "bench"
SHARED_DOCUMENTS = ("canada", "citm_catalog", "twitter")
DIRECTIONS = ("decode", "encode")
SCALING_TARGET = 1.9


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


def thread_inputs(direction, document, shared_value, threads, shared, decode):
    """The argument of each thread's calls: one shared object, or each thread's own."""
    if shared:
        return [document if direction == "decode" else shared_value] * threads
    own = []
    for _ in range(threads):
        copy = bytes(bytearray(document))
        if direction == "decode":
            own.append(copy)
        else:
            # decoded on a thread of its own, which then owns the objects; handed over when done
            result = []
            thread = threading.Thread(target=lambda: result.append(decode(copy)))
            thread.start()
            thread.join()
            own.append(result[0])
    return own


def thread_calls(library, direction, threads):
    """The call for each thread. A library with state of its own (a parser object) gets one per
    thread, as it would in a program: such objects are not made to be shared between threads."""
    loaded = [library] + [peers.load(library.peer) if library.peer.setup else library for _ in range(threads - 1)]
    return [each.decode if direction == "decode" else each.encode for each in loaded]


def scaling(library, direction, document, shared_value, shared, decode, seconds, repeats):
    """{"one_thread", "two_threads": medians of calls per second, "ratios": two over one, per repeat,
    "busy": the median share of the two-thread windows that the threads spent running}."""
    calls = thread_calls(library, direction, 2)
    inputs = {threads: thread_inputs(direction, document, shared_value, threads, shared, decode) for threads in (1, 2)}
    window(calls[:1], inputs[1], seconds / 5)  # warm-up
    one, two, busy = [], [], []
    for _ in range(repeats):
        one.append(window(calls[:1], inputs[1], seconds)[0])
        rate, share = window(calls, inputs[2], seconds)
        two.append(rate)
        busy.append(share)
    return {"one_thread": statistics.median(one), "two_threads": statistics.median(two),
            "ratios": [b / a for a, b in zip(one, two)], "busy": statistics.median(busy)}


def load_document(name):
    """The document's bytes, or None where the shared corpus is absent."""
    if name in data.SHAPES:
        return data.generate(name)
    path = SHARED / f"{name}.json"
    return path.read_bytes() if path.is_file() else None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", default=",".join(SHARED_DOCUMENTS),
                        help=f"of: {', '.join((*data.SHAPES, *SHARED_DOCUMENTS))}")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one window")
    parser.add_argument("--repeats", type=int, default=3, help="of each pair of windows (one thread, two threads)")
    parser.add_argument("--quick", action="store_true", help="0.2 s windows, 2 repeats")
    parser.add_argument("--shared", action="store_true", help="also measure both threads working on one value")
    parser.add_argument("--no-gc", action="store_true",
                        help="the collector off: how much of the scaling its stop-the-world passes cost")
    parser.add_argument("--output", type=Path, default=HERE / "results-scaling.json")
    # `make bench-long` passes its BENCH_ARGS here too; the options of bench/run.py alone are ignored.
    args, _ = parser.parse_known_args(argv)
    if args.quick:
        args.seconds, args.repeats = 0.2, 2
    modes = ("own", "shared") if args.shared else ("own",)
    if args.no_gc:
        gc.disable()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    libraries, missing = peers.load_all()
    print(f"\nthread scaling: Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}; {args.seconds:g} s windows, "
          f"{args.repeats} repeats, gc {'off' if args.no_gc else 'on'}")
    for name, reason in missing.items():
        print(f"  {name}: MISSING: {reason}")
    if gil:
        print("  the GIL is enabled: threads take turns, so these figures say nothing about scaling")
    decode = next(library.decode for library in libraries if library.peer.name == peers.SUBJECT)
    results = {}
    for name in args.docs.split(","):
        document = load_document(name)
        if document is None:
            print(f"{name}.json: absent (no shared corpus at {SHARED}), skipped")
            continue
        shared_value = json.loads(document)
        results[name] = {}
        for direction in DIRECTIONS:
            for mode in modes:
                row = {}
                for library in libraries:
                    if (library.decode if direction == "decode" else library.encode) is None:
                        continue
                    print(f"\r\x1b[K{name} {direction} {mode}: {library.peer.name}", end="", file=sys.stderr, flush=True)
                    row[library.peer.name] = scaling(library, direction, document, shared_value, mode == "shared",
                                                     decode, args.seconds, args.repeats)
                results[name][f"{direction} {mode}"] = row
        print("\r\x1b[K", end="", file=sys.stderr)
        print_document(name, results[name])
    judgement = verdict(results)
    print_verdict(judgement)
    args.output.write_text(json.dumps({"python": sys.version.split()[0], "gil": gil, "cpus": os.cpu_count(),
                                       "seconds": args.seconds, "repeats": args.repeats, "documents": results,
                                       "verdict": judgement}, indent=1))
    print(f"figures written to {args.output}")


def spread(ratios):
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def print_document(name, result):
    print(f"\n{name}: calls per second of all threads together")
    print(f"{'':22}{'1 thread':>10}{'2 threads':>11}  {'x 1 thread (range)':<20}{'x tarvix':>8}{'busy':>7}")
    for what, row in result.items():
        ours = row.get(peers.SUBJECT, {}).get("two_threads")
        print(f"{what}")
        for library, figures in row.items():
            behind = ours / figures["two_threads"] if ours else float("nan")
            print(f"  {library:20}{figures['one_thread']:10.1f}{figures['two_threads']:11.1f}  "
                  f"{spread(figures['ratios']):<20}{behind:8.2f}{figures['busy']:7.2f}")


def verdict(results):
    """[{"document", "direction", "met", "figure"}]: the target on each document and direction, with
    each thread on its own copy."""
    judgement = []
    for name, result in results.items():
        for direction in DIRECTIONS:
            row = result.get(f"{direction} own", {})
            if peers.SUBJECT not in row:
                continue
            ours = row[peers.SUBJECT]["ratios"]
            others = {library: figures["ratios"] for library, figures in row.items() if library != peers.SUBJECT}
            best = max(others, key=lambda library: statistics.median(others[library]), default=None)
            # Each side judged over its range as well as by its median: one that the range reaches
            # on both sides cannot be told.
            decisions = [harness.decide(lambda r: r >= SCALING_TARGET, statistics.median(ours), (min(ours), max(ours)))]
            figure = f"tarvix {spread(ours)}"
            if best is not None:
                # Ranges that overlap: the order of the two medians may not survive another run.
                close = min(ours) <= max(others[best]) and min(others[best]) <= max(ours)
                ahead = statistics.median(ours) >= statistics.median(others[best])
                decisions.append(harness.UNSURE if close else ahead)
                figure += f"; best peer {best} {spread(others[best])}" + (", within the noise" if close else "")
            judgement.append({"document": name, "direction": direction, "met": harness.combined(decisions),
                              "figure": figure})
    return judgement


def print_verdict(judgement):
    words = harness.VERDICT_WORDS
    met = harness.combined(figure["met"] for figure in judgement) if judgement else None
    print(f"\nscaling verdict, each thread on its own copy: {words[met]} (target: tarvix's two "
          f"threads >= {SCALING_TARGET}x its one, and its scaling ahead of every peer's; median (range) over the "
          "repeats; UNSURE where a range reaches both sides)")
    for figure in judgement:
        print(f"  {words[figure['met']]:9}{figure['document']:14}{figure['direction']:8}{figure['figure']}")
    unsure = sum(figure["met"] == harness.UNSURE for figure in judgement)
    if unsure:
        print(f"  {unsure} of {len(judgement)} could not be judged: the noise is larger than the margin")


if __name__ == "__main__":
    main(sys.argv[1:])
