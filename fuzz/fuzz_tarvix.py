"""Coverage-guided fuzzing of tarvix with atheris (libFuzzer).

    python fuzz/fuzz_tarvix.py TARGET [libFuzzer options] [CORPUS_DIR | INPUT_FILE ...]

TARGET is one of the names in TARGETS; each runs one group of properties from tests/invariants.py
on every input (the dumps target first turns the input into a Python value through the
hypothesis strategy of tests/test_property.py) and fails (with a crash file) when a property breaks, when an exception other than
a decode error escapes, or when the sanitizers report an error. Run it through `make fuzz` or
`make test-fuzz-short`, which build the extension with coverage instrumentation and the
sanitizers and preload their runtime (scripts/instrumented).

Without a corpus or input argument, new inputs go to build/fuzz/corpus/TARGET and the conformance
suite of the shared corpus (../shared/corpus, when present) is read as seeds; crash files go to
build/fuzz/artifacts/. To replay a crash file: python fuzz/fuzz_tarvix.py TARGET FILE.
"""

import pathlib
import sys

import atheris

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import invariants  # noqa: E402
import test_property  # noqa: E402
from conftest import TEST_PARSING  # noqa: E402


def json_agreement(data):
    invariants.check_json_agreement(data)
    text = invariants.utf8_text(data)
    if text is not None:
        invariants.check_json_agreement(text)


TARGETS = {
    "loads": invariants.check_loads,
    "fragment": invariants.check_fragment,
    "roundtrip": invariants.check_roundtrip,
    "differential": invariants.check_differential,
    "json": json_agreement,
    # values built by the hypothesis strategy from the fuzzer's bytes, encoded and compared with
    # the plain-Python model of the encoder
    "dumps": test_property.test_dumps_matches_the_model.hypothesis.fuzz_one_input,
}
DOCUMENT_TARGETS = set(TARGETS) - {"dumps"}


def default_arguments(target):
    work = ROOT / "build" / "fuzz"
    corpus = work / "corpus" / target
    artifacts = work / "artifacts"
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    arguments = [
        f"-artifact_prefix={artifacts}/{target}-",
        f"-dict={ROOT / 'fuzz' / 'json.dict'}",
        "-max_len=8192",
        "-timeout=30",
        "-rss_limit_mb=4096",
        "-print_final_stats=1",
        str(corpus),
    ]
    if target in DOCUMENT_TARGETS and TEST_PARSING.is_dir():
        arguments.append(str(TEST_PARSING))  # read only: libFuzzer writes to the first directory
    elif target in DOCUMENT_TARGETS:
        print(f"fuzz: no seed corpus at {TEST_PARSING}", file=sys.stderr)
    return arguments


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(TARGETS)}}} [libFuzzer options] [corpus or inputs]")
    target, options = sys.argv[1], sys.argv[2:]
    if not any(not option.startswith("-") for option in options):
        options += default_arguments(target)
    atheris.Setup([sys.argv[0], *options], TARGETS[target])
    atheris.Fuzz()


if __name__ == "__main__":
    main()
