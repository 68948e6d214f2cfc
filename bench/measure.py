"""Measurements that each take a fresh interpreter: the peak memory of one call, and the number of
instructions tarvix executes for one call under callgrind. Also the helpers these and the floors
need, compiled for the running interpreter.

The parent side is `peak_memory` and `instructions`. Run as a script, this file is the child:

    python measure.py memory NAME DIRECTION PATH
    python measure.py instructions NAME DIRECTION PATH REGION_LIBRARY [FLOOR_MODULE]

which makes the call once on the document at PATH and prints its figures as one JSON object. NAME
`floor` is the floor module's (floor.cpp) replay of the document's objects for DIRECTION `decode`,
or its walk over them for `encode`; its tape is made before the counted region.
"""

import ctypes
import gc
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tracemalloc
from pathlib import Path

import peers

HERE = Path(__file__).resolve().parent
VALGRIND = shutil.which("valgrind") or "/usr/bin/valgrind"


class MeasurementError(Exception):
    pass


def _child(args, timeout, wrapper=(), env=None):
    command = [*wrapper, sys.executable, str(Path(__file__).resolve()), *map(str, args)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise MeasurementError(f"timed out after {timeout} s") from None
    if done.returncode != 0:
        tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
        raise MeasurementError(f"exit status {done.returncode}: {tail}")
    return done


def peak_memory(name, direction, path):
    """{"traced": bytes, "rss": bytes, "rss_reset": bool, "output": bytes or None} for one call."""
    return json.loads(_child(["memory", name, direction, path], timeout=300).stdout)


def build_region_library(directory):
    """Compiles callgrind_region.c into DIRECTORY; returns its path."""
    library = Path(directory) / "callgrind_region.so"
    done = subprocess.run([_compiler(), "-O2", "-shared", "-fPIC", "-o", library, HERE / "callgrind_region.c"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise MeasurementError(f"cannot build the callgrind helper: {done.stderr.strip().splitlines()[-1:]}")
    return library


def _compiler(variable="CC", names=("cc", "gcc")):
    compiler = os.environ.get(variable) or next(filter(None, map(shutil.which, names)), None)
    if not compiler:
        raise MeasurementError(f"no compiler ({' or '.join(names)}) found")
    return compiler


FLOOR = "floor"


def build_floor_module(directory):
    """Compiles floor.cpp, with the decoder's key hashing and the encoder's output buffer, as an
    extension module of the running interpreter into DIRECTORY; returns its path."""
    include = sysconfig.get_path("include")
    module = Path(directory) / f"tarvix_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
    # Debian's multiarch pyconfig.h is included relative to the directory above the include path.
    # Compiled as the module is (CMakeLists.txt), so that the floors and tarvix get the same optimiser.
    done = subprocess.run([_compiler("CXX", ("c++", "g++")), "-std=c++20", "-O3", "-DNDEBUG", "-fno-exceptions",
                           "-fno-rtti", "-fno-semantic-interposition", "-shared", "-fPIC",
                           "-I", HERE.parent / "src", "-I", include, "-I", str(Path(include).parent), "-o", module,
                           HERE / "floor.cpp", HERE.parent / "src" / "de" / "str_hash.cpp"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise MeasurementError(f"cannot build the floor module: {done.stderr.strip().splitlines()[-1:]}")
    return module


def load_floor_module(path):
    spec = importlib.util.spec_from_file_location("tarvix_floor", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def instructions(name, direction, path, region_library, directory, floor_module=None):
    """The instructions executed by one call, counted by callgrind (deterministic, unlike time)."""
    if not Path(VALGRIND).exists():
        raise MeasurementError("valgrind is not installed")
    out = Path(directory) / f"callgrind.{os.getpid()}.out"
    # A fixed hash seed makes dict and set work the same in every run.
    env = dict(os.environ, PYTHONHASHSEED="0")
    wrapper = (VALGRIND, "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out}")
    extra = [floor_module] if name == FLOOR else []
    _child(["instructions", name, direction, path, region_library, *extra], timeout=600, wrapper=wrapper, env=env)
    try:
        totals = re.search(r"^totals:\s*(\d+)", out.read_text(), re.MULTILINE)
    finally:
        out.unlink(missing_ok=True)
    if not totals:
        raise MeasurementError("no instruction total in callgrind's output")
    return int(totals.group(1))


# The child.

def _prepare(name, direction, path, floor_module=None):
    if name == FLOOR:
        floor = load_floor_module(floor_module)
        value = json.loads(Path(path).read_bytes())
        if direction == "decode":
            tape = floor.prepare(value)
            return lambda _: floor.build(tape), None
        tape = floor.prepare_encode(value)
        return lambda _: floor.encode(value, tape), None
    library = peers.load(peers.by_name(name))
    data = Path(path).read_bytes()
    if direction == "decode":
        return library.decode, data
    return library.encode, json.loads(data)


def _max_rss():
    """The peak resident size of this process's own memory. Not getrusage's ru_maxrss: that one
    also keeps the peak of the process this one was started from (it is carried over exec)."""
    with open("/proc/self/status") as status:
        peak = next(line for line in status if line.startswith("VmHWM:"))
    return int(peak.split()[1]) * 1024


def _reset_peak_rss():
    """Hands free heap memory back to the system and restarts the peak resident size from the
    current one (Linux's clear_refs), so that the next peak is the call's own, even where it reuses
    memory freed while the input was made. False if the peak cannot be restarted: the baseline is
    then the peak so far, which may hide part of the call's."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except (OSError, AttributeError):
        return False


def _measure_memory(call, argument):
    # The resident size first, on a fresh interpreter's first call...
    reset = _reset_peak_rss()
    baseline = _max_rss()
    result = call(argument)
    rss = _max_rss() - baseline
    output = len(result) if isinstance(result, bytes) else None
    del result
    # ...then the allocations traced through Python's allocators (a library's own malloc is not
    # seen), on a second call; the traces themselves would have inflated the resident size.
    tracemalloc.start()
    baseline = tracemalloc.get_traced_memory()[0]
    result = call(argument)
    traced = tracemalloc.get_traced_memory()[1] - baseline
    tracemalloc.stop()
    return {"traced": traced, "rss": rss, "rss_reset": reset, "output": output}


def _count_instructions(call, argument, region_library):
    region = ctypes.CDLL(str(region_library))
    region.region_start()
    call(argument)
    region.region_stop()
    return {}


def main(argv):
    kind, name, direction, path, *rest = argv
    if kind == "memory":
        figures = _measure_memory(*_prepare(name, direction, path))
    else:
        region_library, *floor_module = rest
        call, argument = _prepare(name, direction, path, *floor_module)
        figures = _count_instructions(call, argument, region_library)
    print(json.dumps(figures))


if __name__ == "__main__":
    main(sys.argv[1:])
