"""What the two benchmarks share: bench/run.py (whole documents) and bench/kinds.py (one kind of
value at a time). The options, which `make bench` passes to both; the checks of every library's
results against the json module's; the timing loop, its rounds and the ratios to tarvix with
their intervals; the verdicts' form; and the lines that describe a run.
"""

import argparse
import datetime
import gc
import json
import marshal
import math
import os
import platform
import re
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import peers

HERE = Path(__file__).resolve().parent
SUBJECT, REFERENCE = peers.SUBJECT, peers.REFERENCE
DIRECTIONS = ("decode", "encode")
# Rounds: adaptive between the first two, unless fixed by --rounds (--quick, --long).
LEAST_ROUNDS, MOST_ROUNDS, QUICK_ROUNDS, LONG_ROUNDS = 5, 15, 3, 21
# Rounds stop once the 95% interval of every median ratio to tarvix is this narrow, each side.
RATIO_PRECISION = 0.03
# A verdict is UNSURE where the interval of its figure reaches both sides of the target: the noise,
# not tarvix, would decide it.
UNSURE = "unsure"
VERDICT_WORDS = {True: "MET", False: "NOT MET", UNSURE: "UNSURE", None: "NOT JUDGED"}


def parse_args(argv, description, own, names, output, most=MOST_ROUNDS):
    """The options of both benchmarks. `make bench` gives both the same BENCH_ARGS, so each takes
    the other's options as well and ignores them. OWN is this one's option of names ("docs" or
    "kinds"), checked against NAMES; args.<own> becomes the list of names to run (all by default)
    and args.rounds the pair (least, most), adaptive rounds stopping at MOST."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--long", action="store_true",
                        help=f"{LONG_ROUNDS} rounds, and for the documents every library's memory and callgrind "
                             "counts (make bench-long)")
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROUNDS} rounds")
    parser.add_argument("--rounds", type=int,
                        help=f"a fixed number of rounds (default: from {LEAST_ROUNDS} until the ratios settle, "
                             f"at most {most})")
    parser.add_argument("--output", type=Path, default=HERE / output, help="where the JSON figures go")
    listed = f": {', '.join(names)}"
    documents = parser.add_argument_group("the documents (bench/run.py)")
    documents.add_argument("--docs", help="comma-separated documents to run" + (listed if own == "docs" else ""))
    documents.add_argument("--memory", choices=("targets", "all", "none"),
                           help="whose peak memory to measure: what the targets compare (tarvix's decode and "
                                "encode, json's decode; the default), every library's (the default with --long), "
                                "or none")
    documents.add_argument("--no-memory", action="store_true", help="the same as --memory none")
    documents.add_argument("--callgrind", action="store_true", help="count instructions of tarvix and the floors")
    documents.add_argument("--no-callgrind", action="store_true", help="no instruction counts, even with --long")
    documents.add_argument("--chart", type=Path, help="the chart's path without suffix (default: --output's)")
    kinds = parser.add_argument_group("the kinds of value (bench/kinds.py)")
    kinds.add_argument("--kinds", help="comma-separated kinds to run" + (listed if own == "kinds" else ""))
    args = parser.parse_args(argv)
    fixed = args.rounds or (QUICK_ROUNDS if args.quick else LONG_ROUNDS if args.long else None)
    args.rounds = (fixed, fixed) if fixed else (LEAST_ROUNDS, most)
    chosen = getattr(args, own).split(",") if getattr(args, own) else list(names)
    unknown = set(chosen) - set(names)
    if unknown:
        parser.error(f"unknown {own} {', '.join(sorted(unknown))}; choose from {', '.join(names)}")
    setattr(args, own, chosen)
    return args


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


# --- Checks ----------------------------------------------------------------------------------------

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


def compact_json(value):
    """The json module's compact UTF-8 output, which every encoder here is asked for."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


# In json's compact output: a string, or a float with an exponent (a sign and at least two digits).
_STRING_OR_EXPONENT = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*"|(-?)(\d)(?:\.(\d+))?e([+-])0*(\d+)')
_ESCAPE = re.compile(rb"\\(.)")
# The escapes of control characters that json writes with a letter, and tarvix in hexadecimal.
_LETTER_ESCAPES = {letter.encode(): f"\\u{ord(character):04x}".encode() for letter, character in
                   (("b", "\b"), ("f", "\f"), ("n", "\n"), ("r", "\r"), ("t", "\t"))}


def _tarvix_token(match):
    sign, first, rest, exponent_sign, exponent = match.groups()
    if first is None:
        token = match.group(0)
        if b"\\" not in token:
            return token
        return _ESCAPE.sub(lambda escape: _LETTER_ESCAPES.get(escape.group(1), escape.group(0)), token)
    if exponent_sign == b"-" and exponent == b"5":
        return sign + b"0.0000" + first + (rest or b"")
    return match.group(0)[:match.start(4) - match.start(0)] + exponent_sign + exponent


def in_tarvix_layout(output):
    """json's compact OUTPUT laid out as tarvix lays out the same values, which differs in three
    places only: a control character is always escaped in hexadecimal ("\\u000a", where json writes
    "\\n"); a float is written without an exponent down to 1e-5 ("0.0000123", where json writes
    "1.23e-05", its exponent starting below 1e-4); and an exponent has no leading zero ("1e-7",
    where json writes "1e-07")."""
    return _STRING_OR_EXPONENT.sub(_tarvix_token, output)


def marshalled(value):
    """VALUE's marshal form, which tells apart all that first_difference does (1, 1.0 and True; a
    list and a tuple; the bits of two floats; a subclass, which it refuses: None) and is made in C,
    where first_difference walks in Python."""
    try:
        return marshal.dumps(value, 2)  # version 2: no references, so equal values give equal forms
    except (ValueError, RecursionError):
        return None


@dataclass
class Expected:
    """What the libraries' results are checked against: json's decoded value, its compact JSON
    and its marshal form."""
    value: object
    text: bytes
    form: bytes | None

    @classmethod
    def of(cls, value, text=None):
        return cls(value, compact_json(value) if text is None else text, marshalled(value))

    def difference(self, value):
        """Where VALUE first differs from the expected value, or None."""
        if self.form is not None and marshalled(value) == self.form:
            return None
        return first_difference(value, self.value)


def check(library, direction, document, expected, exact=False, argument=None):
    """(what is wrong or None, whether the call can be timed): a decode must equal the json
    module's; an encode must be bytes that the json module decodes back to the same value, and with
    EXACT tarvix's must be json's compact output byte for byte (in tarvix's layout, which differs
    in three places: `in_tarvix_layout`). The encode's ARGUMENT is the expected value itself unless
    given: tuples or OrderedDicts, say, that json decodes back as lists and dicts."""
    try:
        if direction == "decode":
            return expected.difference(library.decode(document)), True
        output = library.encode(expected.value if argument is None else argument)
        if not isinstance(output, bytes):
            return f"returned {type(output).__name__}, not bytes", True
        if output == expected.text:
            return None, True
        if exact and library.peer.name == SUBJECT:
            return first_byte_difference(output, in_tarvix_layout(expected.text)), True
        return expected.difference(json.loads(output)), True
    except Exception as error:  # a failing library is reported, not fatal
        return f"raised {type(error).__name__}: {str(error)[:80]}", False


def checked_calls(libraries, direction, document, expected, exact=False, argument=None):
    """({library: its call of DIRECTION}, {"library direction": what is wrong}) for the libraries
    that have that call: each one checked once (see `check`, which encodes ARGUMENT), and timed
    unless it failed."""
    calls, problems = {}, {}
    for library in libraries:
        call = library.decode if direction == "decode" else library.encode
        if call is None:
            continue
        # The collector off, as in the timing: with it on, a call that makes many containers runs
        # many collections over the expected value's containers as well.
        collecting = gc.isenabled()
        gc.disable()
        try:
            problem, timeable = check(library, direction, document, expected, exact, argument)
        finally:
            if collecting:
                gc.enable()
        if problem:
            problems[f"{library.peer.name} {direction}"] = problem
        if timeable:
            calls[library.peer.name] = call
    return calls, problems


# --- Timing ----------------------------------------------------------------------------------------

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


def time_calls(calls, argument, rounds, progress, phase, warm_up=True):
    """{name: ([CPU ns], [wall-clock ns])}, one of each per round, over ROUNDS = (least, most)
    rounds after a warm-up one: past the least, they stop as soon as the figures have settled. Each
    round runs every call once, starting one further along the list than the last; the collector is
    off during a call, as timeit has it. The CPU time of this thread is the figure that counts: on a
    shared machine the wall clock also counts the time the thread waits while others run."""
    least, most = rounds
    names = list(calls)
    samples = {name: ([], []) for name in names}
    # A first round is not counted: the first calls of a document run slower, as the memory
    # allocators take up the sizes of its objects. Without WARM_UP the caller has made those calls.
    for done in range(-1 if warm_up else 0, most):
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


def timings(calls, argument, rounds, progress, phase, warm_up=True):
    """{name: figures} for CALLS timed together (time_calls): each one's summary, its median over
    tarvix's ("ratio") and that ratio's relative interval ("ratio_interval")."""
    samples = time_calls(calls, argument, rounds, progress, phase, warm_up)
    figures = {name: summarise(*times) for name, times in samples.items()}
    subject = figures.get(SUBJECT)
    intervals = round_ratios(samples) if subject else {}
    for name, summary in figures.items():
        summary["ratio"] = summary["median_ms"] / subject["median_ms"] if subject else None
        summary["ratio_interval"] = interval(intervals[name]) if name in intervals else None
    return figures


def rounds_taken(figures):
    """The number of rounds that timed FIGURES (one direction's)."""
    return len(next(iter(figures.values()))["samples_ms"]) if figures else 0


def peer_ratios(figures, excluded=()):
    """{peer: median over tarvix's} for the measured peers other than tarvix and EXCLUDED."""
    return {peer: summary["ratio"] for peer, summary in figures.items()
            if peer != SUBJECT and peer not in excluded and summary["ratio"]}


# --- Verdicts --------------------------------------------------------------------------------------

def decide(passes, value, bounds=None):
    """Whether VALUE passes the target (PASSES, a comparison with a threshold): True or False where
    every value within BOUNDS (low, high), its interval, gets the same answer, UNSURE where they do
    not; without bounds VALUE alone decides. None where the value is missing."""
    if value is None:
        return None
    if bounds is None:
        return passes(value)
    at_low, at_high = map(passes, bounds)
    return at_low if at_low == at_high else UNSURE


def combined(decisions):
    """One verdict of several decisions that must all pass: None if one is missing, else False if
    one fails for sure, else UNSURE if one is unsure, else True (also for none at all)."""
    decisions = list(decisions)
    if None in decisions:
        return None
    if any(decision is False for decision in decisions):
        return False
    return UNSURE if UNSURE in decisions else True


def ratio_bounds(summary):
    """(low, high) of a ratio to tarvix from `timings`' SUMMARY (the relative half-width of its 95%
    interval either side), or None where it has no interval."""
    if not summary or summary.get("ratio") is None or summary.get("ratio_interval") is None:
        return None
    ratio, spread = summary["ratio"], summary["ratio_interval"]
    return ratio * (1 - spread), ratio * (1 + spread)


def lowest_bounds(summaries):
    """The bounds of the lowest of several ratios, which a target on every one of them judges: the
    lowest low and the lowest high. None where one of them has no interval."""
    bounds = [ratio_bounds(summary) for summary in summaries]
    if not bounds or None in bounds:
        return None
    return min(low for low, _ in bounds), min(high for _, high in bounds)


def judged(subject, value, passes, aside="", bounds=None):
    """One figure of a target: {"document", "figure", "met", "spread"} (SUBJECT is a document or a
    kind); met as `decide` gives it from the figure's BOUNDS; spread is the interval's half-width
    relative to the value, or None without bounds."""
    spread = None
    if value is not None and bounds is not None:
        spread = (bounds[1] - bounds[0]) / 2 / value if value else math.inf
    return {"document": subject, "figure": f"{'-' if value is None else f'{value:.2f}'}{aside}",
            "met": decide(passes, value, bounds), "spread": spread}


def judge(targets):
    """[{"target", "met", "figures"}] for (target, figures) pairs: met is `combined`'s verdict over
    the figures, None where there is none."""
    return [{"target": target, "met": combined(figure["met"] for figure in figures) if figures else None,
             "figures": figures} for target, figures in targets]


def spread_text(spread):
    return "±?" if spread is None else f"±{spread:.1%}"


def verdict_word(target):
    """A target's verdict; an unsure one with the widest interval among its unsure figures."""
    if target["met"] != UNSURE:
        return VERDICT_WORDS[target["met"]]
    unsure = [figure.get("spread") or 0.0 for figure in target["figures"] if figure["met"] == UNSURE]
    return f"UNSURE ({spread_text(max(unsure, default=None))})"


def print_verdict(judgement, heading, nothing):
    print(f"\n{heading}:")
    width = max((len(figure["document"]) + 1 for target in judgement for figure in target["figures"]), default=0)
    width = max(width, 14)
    for target in judgement:
        word = verdict_word(target)
        print(f"  {word:11}{' ' if len(word) >= 11 else ''}{target['target']}")
        for figure in target["figures"]:
            mark = {False: "   <- not met",
                    UNSURE: f"   <- UNSURE ({spread_text(figure.get('spread'))}): the interval spans the target"
                    }.get(figure["met"], "")
            print(f"  {'':11}  {figure['document']:{width}}{figure['figure']}{mark}")
        if not target["figures"]:
            print(f"  {'':11}  {nothing}")


def verdict_count(targets, what):
    """The summary of the verdicts on TARGETS: how many met, and how many not met, could not be
    judged through the noise, or lacked a figure."""
    count = {met: sum(target["met"] == met for target in targets) for met in VERDICT_WORDS}
    unsure_figures = sum(figure["met"] == UNSURE for target in targets for figure in target["figures"])
    parts = [f"targets met on every {what}: {count[True]} of {len(targets)}"]
    if count[False]:
        parts.append(f"not met: {count[False]}")
    if count[UNSURE]:
        parts.append(f"could not be judged, the noise too large: {count[UNSURE]} "
                     f"({unsure_figures} figure{'s' * (unsure_figures != 1)} whose 95% interval spans the target)")
    if count[None]:
        parts.append(f"not judged, a figure missing: {count[None]}")
    return "; ".join(parts)


# --- The description of a run ----------------------------------------------------------------------

def number(value):
    return "-" if value is None else f"{value:.2f}"


def print_peers(libraries, missing):
    print("libraries (decode call on bytes b; encode call on value obj):")
    for library in libraries:
        peer = library.peer
        print(f"  {peer.name:11} {library.version:9} {library.origin}")
        print(f"  {'':11} decode {peer.decode}")
        print(f"  {'':11} encode {peer.encode or '- (decodes only)'}")
    for name, reason in missing.items():
        print(f"  {name:11} MISSING: {reason}")


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def print_machine(load):
    print(f"machine: {os.cpu_count()} CPUs, load average {load:.2f} at the start; Python {platform.python_version()}"
          + ("" if gil_enabled() else ", GIL disabled"))


def describe_rounds(rounds, warm_up):
    least, most = rounds
    if least == most:
        return f"    {least} rounds after {warm_up}"
    return (f"    {least} to {most} rounds after {warm_up}, stopped once the 95% interval of every ratio\n"
            f"    to tarvix is within ±{RATIO_PRECISION:.0%} (a box plot's notch over the ratios of each round)")


def timing_legend(rounds, warm_up="a warm-up one"):
    """What a time is, after its unit's name, and how many rounds made it, after WARM_UP."""
    return ("median of the CPU time of one call, once per round (all libraries in turn, rotated), gc off during\n"
            "    the call; CPU time, as the wall clock also counts waits for the shared CPUs (it is in the figures);\n"
            f"{describe_rounds(rounds, warm_up)}")


def cpu_model():
    """The processor's name as the kernel gives it, or None."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), None)
    except OSError:
        return None


def conclude(args, what, results, judgements, libraries, missing, load, started, legend, **figures):
    """The end of a run over RESULTS ({name: {direction: timings, "rounds": ...}}, WHAT: "document" or
    "kind"): the verdicts, the noise, how many targets were met, and every figure (FIGURES among them)
    written to args.output. Returns the figures."""
    for direction in ("encode", "decode"):
        print_verdict(judgements[direction], f"{direction} verdict on every {what} ({legend})", f"no {what}s")
    elapsed = time.monotonic() - started
    timed = [summary for result in results.values() for direction in DIRECTIONS for summary in result[direction].values()]
    if timed:
        spread = statistics.median((f["q3_ms"] - f["q1_ms"]) / f["median_ms"] for f in timed)
        waiting = statistics.median(f["wall_median_ms"] / f["median_ms"] - 1 for f in timed)
        print(f"noise: interquartile range {spread:.1%} of the median; wall-clock medians {waiting:.0%} above CPU time "
              f"(medians over all timings); load average {os.getloadavg()[0]:.2f} at the end; {elapsed:.0f} s")
    targets = judgements["encode"] + judgements["decode"]
    print(verdict_count(targets, what))
    rounds = sorted({n for result in results.values() for n in result["rounds"].values()})
    figures = {
        "python": platform.python_version(), "gil": gil_enabled(), "machine": platform.machine(), "cpu": cpu_model(),
        "cpus": os.cpu_count(), "date": datetime.date.today().isoformat(),
        "repetitions": f"{rounds[0]}-{rounds[-1]}" if len(rounds) > 1 else (rounds or [0])[0],
        "load_average": [load, os.getloadavg()[0]], "seconds": elapsed,
        "libraries": {library.peer.name: {"version": library.version, "origin": library.origin,
                                          "decode": library.peer.decode, "encode": library.peer.encode}
                      for library in libraries},
        "missing": missing, **figures, "verdict": targets,
    }
    args.output.write_text(json.dumps(figures, indent=1))
    print(f"figures written to {args.output}")
    return figures
