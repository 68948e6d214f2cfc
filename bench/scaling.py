"""Thread scaling on a free-threaded interpreter: the throughput of decodes and encodes on one
thread and on two, for tarvix and every peer installed in this interpreter.

    python bench/scaling.py [--docs NAME,...] [--seconds S] [--rounds N] [--output PATH]

Run with the GIL off (PYTHON_GIL=0). Two ways of giving the threads work:
  own     each thread works on its own copy: the document's bytes copied, and for an encode the
          value decoded by the thread itself, so the objects belong to that thread;
  shared  both threads work on one value (and one bytes object), made by the main thread.
A round times a fixed number of calls per thread, all threads started at once; the figure is the
median over the rounds of the calls per second of all threads together. "x 1 thread" is the
two-thread throughput over the one-thread throughput of the same library (2.00 is perfect
scaling on two cores); "x tarvix" is tarvix's throughput over the library's at two threads.
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import peers

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "corpus" / "bench"
DOCUMENTS = ("canada", "citm_catalog", "twitter")
MODES = ("own", "shared")
DIRECTIONS = ("decode", "encode")


def run_round(calls, inputs, calls_per_thread):
    """Seconds of wall clock for len(inputs) threads, each making calls_per_thread calls of its
    own call on its own input, started together."""
    barrier = threading.Barrier(len(inputs) + 1)
    finished = []

    def worker(call, argument):
        barrier.wait()
        for _ in range(calls_per_thread):
            call(argument)
        finished.append(time.perf_counter())

    threads = [threading.Thread(target=worker, args=pair) for pair in zip(calls, inputs)]
    for thread in threads:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in threads:
        thread.join()
    return max(finished) - started


def thread_inputs(direction, document, shared_value, threads, mode, decode):
    """The argument of each thread's calls: one shared object, or each thread's own."""
    if mode == "shared":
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


def throughput(library, direction, document, shared_value, threads, mode, decode, seconds, rounds):
    calls_of_threads = thread_calls(library, direction, threads)
    single = run_round(calls_of_threads[:1], [document if direction == "decode" else shared_value], 1)
    calls = max(3, int(seconds / max(single, 1e-6)))
    inputs = thread_inputs(direction, document, shared_value, threads, mode, decode)
    run_round(calls_of_threads, inputs, max(1, calls // 10))  # warm-up
    times = [run_round(calls_of_threads, inputs, calls) for _ in range(rounds)]
    return threads * calls / statistics.median(times)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", default=",".join(DOCUMENTS), help="of the shared ones; the others are ignored")
    parser.add_argument("--seconds", type=float, default=0.4, help="length of one round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="3 short rounds")
    parser.add_argument("--output", type=Path, default=HERE / "results-scaling.json")
    # `make bench` passes its BENCH_ARGS here too; the options of bench/run.py alone are ignored.
    args, _ = parser.parse_known_args(argv)
    if args.quick:
        args.seconds, args.rounds = 0.1, 3
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    libraries, missing = peers.load_all()
    print(f"thread scaling: Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")
    for name, reason in missing.items():
        print(f"  {name}: MISSING: {reason}")
    if gil:
        print("  the GIL is enabled: threads take turns, so these figures say nothing about scaling")
    decode = next(library.decode for library in libraries if library.peer.name == peers.SUBJECT)
    results = {}
    for name in [name for name in args.docs.split(",") if name in DOCUMENTS]:
        path = SHARED / f"{name}.json"
        if not path.is_file():
            print(f"{name}.json: absent (no shared corpus at {SHARED}), skipped")
            continue
        document = path.read_bytes()
        shared_value = json.loads(document)
        results[name] = {}
        for direction in DIRECTIONS:
            for mode in MODES:
                row = {}
                for library in libraries:
                    if (library.decode if direction == "decode" else library.encode) is None:
                        continue
                    print(f"\r\x1b[K{name} {direction} {mode}: {library.peer.name}", end="", file=sys.stderr, flush=True)
                    one, two = (throughput(library, direction, document, shared_value, threads, mode, decode,
                                           args.seconds, args.rounds) for threads in (1, 2))
                    row[library.peer.name] = {"one_thread": one, "two_threads": two}
                results[name][f"{direction} {mode}"] = row
        print("\r\x1b[K", end="", file=sys.stderr)
        print_document(name, results[name])
    args.output.write_text(json.dumps({"python": sys.version.split()[0], "gil": gil, "cpus": os.cpu_count(),
                                       "documents": results}, indent=1))
    print(f"figures written to {args.output}")


def print_document(name, result):
    print(f"\n{name}: calls per second of all threads together")
    print(f"{'':22}{'1 thread':>10}{'2 threads':>11}{'x 1 thread':>12}{'x tarvix':>10}")
    for what, row in result.items():
        ours = row.get(peers.SUBJECT, {}).get("two_threads")
        print(f"{what}")
        for library, figures in row.items():
            scaling = figures["two_threads"] / figures["one_thread"]
            behind = ours / figures["two_threads"] if ours else float("nan")
            print(f"  {library:20}{figures['one_thread']:10.1f}{figures['two_threads']:11.1f}{scaling:12.2f}{behind:10.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
