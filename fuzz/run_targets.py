"""Runs fuzz targets one after another, sharing a time budget, and fails if any of them fails.

    python fuzz/run_targets.py SECONDS [TARGET ...]     (all targets when none is named)

Meant to run under scripts/instrumented fuzz (see the Makefile targets fuzz and test-fuzz-short).
"""

import pathlib
import subprocess
import sys
import time

from fuzz_tarvix import TARGETS

HARNESS = pathlib.Path(__file__).resolve().parent / "fuzz_tarvix.py"


def main():
    if len(sys.argv) < 2 or not sys.argv[1].isdigit():
        sys.exit(f"usage: {sys.argv[0]} SECONDS [{' '.join(TARGETS)}]")
    targets = sys.argv[2:] or TARGETS
    unknown = set(targets) - set(TARGETS)
    if unknown:
        sys.exit(f"unknown fuzz targets: {' '.join(sorted(unknown))}")
    seconds = max(1, int(sys.argv[1]) // len(targets))
    failed = []
    for target in targets:
        print(f"fuzz: {target} for {seconds} s", flush=True)
        started = time.monotonic()
        returncode = subprocess.run([sys.executable, str(HARNESS), target, f"-max_total_time={seconds}"]).returncode
        status = "ok" if returncode == 0 else f"FAILED (exit {returncode})"
        print(f"fuzz: {target}: {status} after {time.monotonic() - started:.0f} s", flush=True)
        if returncode:
            failed.append(target)
    if failed:
        sys.exit(f"fuzz: failing targets: {' '.join(failed)} (crash files in build/fuzz/artifacts)")


if __name__ == "__main__":
    main()
