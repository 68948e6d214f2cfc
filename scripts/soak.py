"""Soak test: a million calls of every API path, successful and failing, while resident memory and
the interpreter's allocated blocks are watched. Each path must hold them flat: after a warm-up,
growth beyond a small tolerance fails the run (exit status 1).

    .venv/bin/python scripts/soak.py [--calls N] [--paths NAME ...]

`make soak` runs it with the defaults (a million calls per path, a few minutes in all).
"""

import argparse
import gc
import os
import sys
import time

import tarvix

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

TOLERATED_BLOCKS = 1_000  # one leaked block per call would show as a million
TOLERATED_RSS = 8 * 1024 * 1024  # allocator noise; one leaked byte per call would show as 1 MB+
SAMPLES = 10

DOCUMENT = (
    '{"name": "caf\\u00e9 \\ud83d\\ude00", "items": [1, -2, 18446744073709551616, 2.5e-3, 1e-400, true, '
    'false, null, "' + "x" * 40 + '\\n"], "nested": {"a": [[], {}], "a": [{"b": "c"}]}, "big": ' + "9" * 40 + "}"
)
DOCUMENT_BYTES = DOCUMENT.encode()
VALUE = loads(DOCUMENT)


class Opaque:
    pass


class HookFailure(Exception):
    pass


def raising_hook(value):
    raise HookFailure("refused")


def raising_object_hook(d):
    if "b" in d:
        raise HookFailure("refused")
    return d


def self_containing():
    items = [1, {"a": [2]}]
    items.append(items)
    return items


def fails(exception_type, call, *args, **kwargs):
    """A path that must raise exception_type."""

    def run():
        try:
            call(*args, **kwargs)
        except exception_type:
            return
        raise AssertionError(f"{call.__name__} did not raise {exception_type.__name__}")

    return run


VALID_FRAGMENT = Fragment(DOCUMENT_BYTES)
CYCLE = self_containing()

PATHS = {
    "loads-bytes": lambda: loads(DOCUMENT_BYTES),
    "loads-str": lambda: loads(DOCUMENT),
    "loads-hook": lambda: loads(DOCUMENT, object_hook=lambda d: [d]),
    "loads-syntax-error": fails(ValueError, loads, DOCUMENT[:-1] + "]"),
    "loads-eof-deep": fails(ValueError, loads, DOCUMENT[:-30]),
    "loads-invalid-utf8": fails(UnicodeDecodeError, loads, b'{"a": ["ok", "\xff"]}'),
    "loads-digit-limit": fails(ValueError, loads, "[" + "1" * 5000 + "]"),
    "loads-hook-raises": fails(HookFailure, loads, DOCUMENT, object_hook=raising_object_hook),
    "loads-wrong-type": fails(TypeError, loads, bytearray(b"[]")),
    "dumps": lambda: dumps(VALUE),
    "dumps-no-cycle-check": lambda: dumps(VALUE, check_circular=False),
    "dumps-hook": lambda: dumps([VALUE, Opaque()], object_hook=lambda o: {"opaque": [1, "x"]}),
    "dumps-fragments": lambda: dumps([VALID_FRAGMENT, {"f": VALID_FRAGMENT}]),
    "dumps-unsupported": fails(ValueError, dumps, [VALUE, {1, 2}]),
    "dumps-bad-key": fails(ValueError, dumps, {"a": VALUE, (1, 2): 0}),
    "dumps-non-finite": fails(ValueError, dumps, [VALUE, float("nan")]),
    "dumps-cycle": fails(ValueError, dumps, CYCLE),
    "dumps-surrogate": fails(UnicodeEncodeError, dumps, [VALUE, "\ud800"]),
    "dumps-hook-raises": fails(HookFailure, dumps, [VALUE, Opaque()], object_hook=raising_hook),
    "fragment-valid": lambda: Fragment(DOCUMENT_BYTES),
    "fragment-invalid": fails(ValueError, Fragment, DOCUMENT_BYTES[:-1] + b"]"),
    "fragment-invalid-utf8": fails(UnicodeDecodeError, Fragment, b'["\xe2\x82"]'),
    "fragment-unvalidated": lambda: Fragment(b"not json", validate=False),
}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure():
    gc.collect()
    return resident_bytes(), sys.getallocatedblocks()


def soak(name, run, calls):
    """Runs one path; returns whether memory stayed flat."""
    for _ in range(min(calls, 20_000)):
        run()
    base_rss, base_blocks = measure()
    started = time.monotonic()
    step = max(1, calls // SAMPLES)
    done = 0
    while done < calls:
        for _ in range(min(step, calls - done)):
            run()
        done += min(step, calls - done)
        rss, blocks = measure()
        print(f"  {name:24} {done:>9} calls  rss {rss / 2**20:8.1f} MiB ({(rss - base_rss) / 2**20:+6.2f})"
              f"  blocks {blocks:>9} ({blocks - base_blocks:+d})", flush=True)
    rss_growth, block_growth = rss - base_rss, blocks - base_blocks
    flat = rss_growth <= TOLERATED_RSS and block_growth <= TOLERATED_BLOCKS
    verdict = "flat" if flat else "GROWS"
    print(f"{name}: {verdict} after {calls} calls in {time.monotonic() - started:.1f} s "
          f"(rss {rss_growth / 2**20:+.2f} MiB, blocks {block_growth:+d})", flush=True)
    return flat


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls per path")
    parser.add_argument("--paths", nargs="+", choices=sorted(PATHS), default=list(PATHS))
    arguments = parser.parse_args()
    growing = [name for name in arguments.paths if not soak(name, PATHS[name], arguments.calls)]
    if growing:
        sys.exit(f"soak: memory grows on: {' '.join(growing)}")
    print(f"soak: memory flat on all {len(arguments.paths)} paths")


if __name__ == "__main__":
    main()
