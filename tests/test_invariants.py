"""The properties of invariants.py, run over the conformance suite of the shared corpus, over
documents that put special bytes at every position of the first few eight-byte blocks (where
block-wise scanning could read past the end of the input, which the sanitizer build catches), and
over the inputs that fuzzing (fuzz/fuzz_tarvix.py) has found to break them once."""

import pytest

import tarvix
from conftest import TEST_PARSING, corpus_files
from invariants import check_all, utf8_text

# Bytes that string scanning must stop at or pass over: escapes, control bytes, multi-byte
# characters (whole, cut short and invalid) and the closing quote.
SPECIAL_PIECES = [b"\\n", b"\\u00e9", b"\\ud83d\\ude00", b"\x01", b"\x7f", b"\xc3\xa9",
                  b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xe2\x82", b"\xff", b'"']
BLOCK_SPAN = 34  # a little over four eight-byte blocks

# Inputs that once broke a property or crashed, each with what it found.
REGRESSIONS = [
    # The hook is called for an object that a repeated key later drops from the result (the
    # property once looked for the hooked objects in the result only).
    pytest.param(b'{"a": {"x": 1, "y": 2}, "a": {}}', id="hook-sees-object-dropped-by-repeated-key"),
    # json accepts a lone surrogate (or NaN) in a member that a repeated key drops; tarvix refuses
    # the document (the property once looked for them in json's result only).
    pytest.param(b'{"a":"b\xed\xa0\x808","a":"b"}', id="encoded-surrogate-dropped-by-repeated-key"),
    pytest.param(b'{"a": NaN, "a": 1}', id="nan-dropped-by-repeated-key"),
]


@pytest.mark.parametrize("path", corpus_files(TEST_PARSING))
def test_conformance_suite(path):
    check_all(path.read_bytes())


def documents_across_block_boundaries():
    for before in range(BLOCK_SPAN):
        for piece in SPECIAL_PIECES:
            string = b'"' + b"a" * before + piece
            yield string  # the input ends right after the piece
            yield string + b'"'
            yield b"[" + string + b"b" * (BLOCK_SPAN - before) + b'", 1]'
        yield b" " * before + b"-1.5e3" + b"\n" * (BLOCK_SPAN - before)
        yield b"[" + b"7" * before + b"]"
        yield b"[" + b"0." + b"5" * before


def test_special_bytes_at_every_block_position():
    for data in documents_across_block_boundaries():
        check_all(data)


def test_strings_with_special_characters_at_every_block_position_encode_and_decode():
    for before in range(BLOCK_SPAN):
        for piece in SPECIAL_PIECES:
            text = utf8_text(piece)
            if text is None:
                continue
            for string in ("a" * before + text, "a" * before + text + "b" * (BLOCK_SPAN - before)):
                encoded = tarvix.dumps([string, {string: string}])
                assert tarvix.loads(encoded) == [string, {string: string}]
                check_all(encoded)


@pytest.mark.parametrize("data", REGRESSIONS)
def test_fuzz_regression(data):
    check_all(data)
