import json
import re

import pytest

import tarvix
from conftest import BENCH_DOCUMENTS, TEST_PARSING, corpus_files, note_of
from helpers_decode import assert_same_value, failure_signature

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment

NOTE = re.compile(r"at input location (\d+)")


def outcome(call, data):
    """The value, or the exception, of `call(data)`."""
    try:
        return call(data), None
    except Exception as exception:  # every failure is compared by the caller
        return None, exception


def check_reported_failure(exception, data):
    assert isinstance(exception, ValueError), repr(exception)
    match = NOTE.fullmatch(note_of(exception))
    assert match, note_of(exception)
    assert int(match.group(1)) <= len(data)


def exceeds_int_digit_limit(exception):
    return type(exception) is ValueError and str(exception).startswith("Exceeds the limit")


def agree(data):
    """Fragment validation accepts what loads accepts, and fails where and as loads fails."""
    _, decode_error = outcome(loads, data)
    _, validation_error = outcome(Fragment, data)
    if decode_error is None or exceeds_int_digit_limit(decode_error):
        assert validation_error is None, (data, validation_error)
    else:
        assert validation_error is not None, (data, decode_error)
        assert failure_signature(validation_error) == failure_signature(decode_error), data


@pytest.mark.parametrize("path", corpus_files(TEST_PARSING, "y_*.json"))
def test_accepted_documents(path):
    data = path.read_bytes()
    assert_same_value(loads(data), json.loads(data))


@pytest.mark.parametrize("path", corpus_files(TEST_PARSING, "n_*.json"))
def test_rejected_documents(path):
    data = path.read_bytes()
    value, exception = outcome(loads, data)
    assert exception is not None, f"accepted as {value!r}"
    check_reported_failure(exception, data)


@pytest.mark.parametrize("path", corpus_files(TEST_PARSING, "i_*.json"))
def test_implementation_defined_documents(path):
    data = path.read_bytes()
    value, exception = outcome(loads, data)
    if exception is not None:
        check_reported_failure(exception, data)
        return
    # what is accepted decodes as the standard library decodes it, where that one accepts it too
    try:
        expected = json.loads(data)
    except ValueError:
        return
    assert_same_value(value, expected)


@pytest.mark.parametrize("path", corpus_files(TEST_PARSING))
def test_fragment_validation_agrees_with_loads(path):
    agree(path.read_bytes())


def corpus_files_where(condition):
    return [param for param in corpus_files(TEST_PARSING) if param.values[0] is None or condition(param.values[0])]


@pytest.mark.parametrize("path", corpus_files_where(lambda path: path.stat().st_size <= 2000))
def test_cut_documents_fail_alike(path):
    """Every prefix and suffix of a short corpus document fails the same way in both readers."""
    data = path.read_bytes()
    for cut in range(len(data) + 1):
        agree(data[:cut])
        agree(data[cut:])


def is_utf8(path):
    try:
        path.read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("path", corpus_files_where(is_utf8))
def test_str_input_agrees_with_bytes_input(path):
    data = path.read_bytes()
    text = data.decode("utf-8")
    from_bytes, bytes_error = outcome(loads, data)
    from_text, text_error = outcome(loads, text)
    if bytes_error is None:
        assert text_error is None, repr(text_error)
        assert_same_value(from_text, from_bytes)
    else:
        assert text_error is not None
        assert failure_signature(text_error) == failure_signature(bytes_error)


BENCH = corpus_files(BENCH_DOCUMENTS)


def test_all_bench_documents_are_present():
    names = [param.values[0].name for param in BENCH if param.values[0] is not None]
    if not names:
        pytest.skip(f"shared corpus not found at {BENCH_DOCUMENTS}")
    assert sorted(names) == ["canada.json", "citm_catalog.json", "twitter.json"]


@pytest.mark.parametrize("path", BENCH)
def test_bench_documents_decode_like_the_standard_library(path):
    data = path.read_bytes()
    expected = json.loads(data)
    assert_same_value(loads(data), expected)
    assert_same_value(loads(data.decode("utf-8")), expected)


@pytest.mark.parametrize("path", BENCH)
def test_bench_documents_as_fragments(path):
    data = path.read_bytes()
    assert dumps([Fragment(data)]) == b"[" + data + b"]"
