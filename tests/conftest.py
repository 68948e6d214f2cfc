import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
TEST_PARSING = CORPUS / "JSONTestSuite" / "test_parsing"
BENCH_DOCUMENTS = CORPUS / "bench"


def corpus_files(directory, pattern="*.json"):
    """The corpus files of a directory, or a skip when the shared corpus is absent."""
    if not directory.is_dir():
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"shared corpus not found at {directory}"))]
    return [pytest.param(path, id=path.name) for path in sorted(directory.glob(pattern))]


def note_of(exception):
    """The one note a decode error carries."""
    notes = getattr(exception, "__notes__", [])
    assert len(notes) == 1, notes
    return notes[0]


@pytest.fixture
def fast_switching():
    """With the GIL, makes the interpreter switch threads as often as it can, so they interleave
    finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)
