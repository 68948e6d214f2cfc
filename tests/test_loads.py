import decimal
import json
import math
import os
import random
import struct
import subprocess
import sys

import pytest

import tarvix
from conftest import note_of
from helpers_decode import (
    BYTES_ERRORS,
    EXPECTED_EOF,
    EXPECTED_LIST_ITEM,
    EXPECTED_VALUE,
    GRAMMAR_ERRORS,
    INVALID_NUMBER,
    UNESCAPED_CONTROL,
    UNEXPECTED_EOF,
    assert_same_value,
    error_params,
    expect_decode_error,
    float_bits,
    location,
    raised_by,
)

loads = tarvix.loads


def loads_bytes(document):
    return loads(document.encode())


@pytest.fixture(params=[loads, loads_bytes], ids=["str", "bytes"])
def decode(request):
    """`loads` over a str document, given as str or as its UTF-8 bytes."""
    return request.param


# ---------------------------------------------------------------------------- input kinds


class StrWithMethods(str):
    def __str__(self):
        raise AssertionError("__str__ must not be called")

    def encode(self, *args):
        raise AssertionError("encode must not be called")


class BytesWithMethods(bytes):
    def decode(self, *args):
        raise AssertionError("decode must not be called")

    def __bytes__(self):
        raise AssertionError("__bytes__ must not be called")


@pytest.mark.parametrize(
    "document",
    ["[1, 2]", b"[1, 2]", StrWithMethods("[1, 2]"), BytesWithMethods(b"[1, 2]")],
    ids=["str", "bytes", "str-subclass", "bytes-subclass"],
)
def test_accepted_input_kinds(document):
    assert loads(document) == [1, 2]


@pytest.mark.parametrize(
    "document",
    [bytearray(b"1"), memoryview(b"1"), 1, None, 1.5, ["1"], object()],
    ids=["bytearray", "memoryview", "int", "None", "float", "list", "object"],
)
def test_other_input_kinds_are_refused(document):
    exception = raised_by(loads, document)
    assert type(exception) is TypeError
    assert exception.args == ("expected a str or bytes",)
    assert not hasattr(exception, "__notes__")


def test_str_without_utf8_form_raises_the_interpreter_error_without_note():
    exception = raised_by(loads, '"\ud800"')
    assert type(exception) is UnicodeEncodeError
    expected = raised_by('"\ud800"'.encode, "utf-8")
    assert (exception.encoding, exception.object, exception.start, exception.end, exception.reason) == (
        expected.encoding, expected.object, expected.start, expected.end, expected.reason)
    assert not hasattr(exception, "__notes__")


def test_hook_is_checked_before_the_document():
    exception = raised_by(loads, 1, object_hook=1)
    assert str(exception) == "argument 'object_hook': 'int' object cannot be cast as 'function'"


def test_none_hook_means_no_hook():
    assert loads('{"a": 1}', object_hook=None) == {"a": 1}
    assert loads('{"a": 1}', None) == {"a": 1}


# ---------------------------------------------------------------------------- decode errors


@pytest.mark.parametrize("document, message, offset", error_params(GRAMMAR_ERRORS))
def test_grammar_failures(decode, document, message, offset):
    expect_decode_error(decode, document, message, offset)


@pytest.mark.parametrize("document, message, offset", error_params(BYTES_ERRORS))
def test_grammar_failures_of_bytes_input(document, message, offset):
    expect_decode_error(loads, document, message, offset)


def test_decode_error_has_no_context_and_exactly_one_note():
    try:
        loads("[1,]")
    except ValueError as exception:
        assert exception.__context__ is None
        assert exception.__notes__ == [location(3)]
        assert str(exception) == EXPECTED_VALUE


def test_failure_deep_inside_nested_containers():
    document = '{"a": [1, {"b": [true, {"c": "d"}, nul'
    expect_decode_error(loads, document, 'expected "null"', len(document) - 2)


# ---------------------------------------------------------------------------- keywords and whitespace


@pytest.mark.parametrize(
    "document, value",
    [("null", None), ("true", True), ("false", False), ("[null,true,false]", [None, True, False]),
     ('{"n":null,"t":true,"f":false}', {"n": None, "t": True, "f": False})],
)
def test_keywords(decode, document, value):
    result = decode(document)
    assert result == value
    if not isinstance(value, (list, dict)):
        assert result is value


WHITESPACE = [" ", "\t", "\n", "\r"]
TOKENS = ["{", '"a"', ":", "[", "1", ",", "-2.5e1", ",", "null", ",", "true", ",", '""', "]", ",", '"b"', ":", "{",
          "}", ",", '"c"', ":", "[", "]", "}"]


@pytest.mark.parametrize("space", WHITESPACE + [" \t\n\r" * 3], ids=repr)
def test_whitespace_around_every_token(decode, space):
    document = space + space.join(TOKENS) + space
    assert decode(document) == {"a": [1, -25.0, None, True, ""], "b": {}, "c": []}


NOT_WHITESPACE = ["\x0c", "\x0b", "\x00", "\x1c", "\x1f", "\x85", "\xa0", "\u2028", "\u3000", "\ufeff"]


@pytest.mark.parametrize("character", NOT_WHITESPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_no_other_character_is_whitespace(decode, character):
    expect_decode_error(decode, character + "1", EXPECTED_VALUE, 0)
    expect_decode_error(decode, "1" + character, EXPECTED_EOF, 1)
    expect_decode_error(decode, "[" + character + "1]", EXPECTED_VALUE, 1)
    # a separator byte is consumed before it is examined
    expect_decode_error(decode, "[1" + character + "]", EXPECTED_LIST_ITEM, 3)


def test_trailing_whitespace_is_accepted(decode):
    assert decode("[1]  \n") == [1]
    assert decode("1 ") == 1


# ---------------------------------------------------------------------------- strings


@pytest.mark.parametrize(
    "document, value",
    [
        ('""', ""),
        ('"abc"', "abc"),
        (r'"\"\\\/\b\f\n\r\t"', '"\\/\b\f\n\r\t'),
        (r'"\u00e9"', "\u00e9"),
        (r'"\u00E9"', "\u00e9"),
        (r'"\u0041\u0062"', "Ab"),
        (r'"\u0000"', "\x00"),
        (r'"a\u0000b"', "a\x00b"),
        (r'"\u007f\u0080\u07ff\u0800\uffff"', "\x7f\x80\u07ff\u0800\uffff"),
        (r'"\ud7ff\ue000"', "\ud7ff\ue000"),
        (r'"\ud83d\ude00"', "\U0001f600"),
        (r'"\uD83D\uDE00"', "\U0001f600"),
        (r'"\ud800\udc00"', "\U00010000"),
        (r'"\udbff\udfff"', "\U0010ffff"),
        ('"é😀\u2028"', "é😀\u2028"),
        ('"\x7f \x20"', "\x7f \x20"),
        ('"' + "a" * 100 + r"\n" + "b" * 100 + '"', "a" * 100 + "\n" + "b" * 100),
        ('"' + "é" * 50 + r"\t" + "😀" * 50 + r"\u00e9" + '"', "é" * 50 + "\t" + "😀" * 50 + "é"),
        ('"' + r"\\" * 300 + '"', "\\" * 300),
        ('{"k\\n": "v\\u00e9"}', {"k\n": "vé"}),
    ],
    ids=lambda v: repr(v)[:30] if isinstance(v, str) else None,
)
def test_string_values(decode, document, value):
    assert decode(document) == value


@pytest.mark.parametrize("length", range(0, 40))
def test_strings_of_every_short_length(decode, length):
    text = "".join(chr(0x61 + i % 26) for i in range(length))
    assert decode(f'["{text}", "{text}\\n{text}"]') == [text, text + "\n" + text]


FILLERS = ["a", "~", "\x7f", "é", "ÿ", "\u0800", "\uffff", "😀"]


@pytest.mark.parametrize("filler", FILLERS, ids=lambda c: f"U+{ord(c):04X}")
def test_special_bytes_found_at_every_position(filler):
    for lead in range(9):  # leading whitespace moves the string against word boundaries
        for count in range(40):
            text = filler * count
            prefix = " " * lead + '"' + text
            start = len(prefix.encode())
            second_control = start + 2 + len(text.encode())
            cases = [
                (prefix + '"', text, None),
                (prefix + '\\n"', text + "\n", None),
                (prefix, UNEXPECTED_EOF, start),
                (prefix + '\x01"', UNESCAPED_CONTROL, start),
                (prefix + "\\n" + text + '\x01"', UNESCAPED_CONTROL, second_control + 1),
            ]
            for document, expected, offset in cases:
                for form in (document, document.encode()):
                    if offset is None:
                        assert loads(form) == expected
                    else:
                        expect_decode_error(loads, form, expected, offset)
                        expect_decode_error(tarvix.Fragment, document.encode(), expected, offset)


@pytest.mark.parametrize("byte", range(0x20), ids=lambda b: f"0x{b:02x}")
def test_control_bytes(decode, byte):
    control = chr(byte)
    for before in (0, 1, 7, 8, 15, 16, 33):
        plain = '["' + "a" * before + control + '"]'
        expect_decode_error(decode, plain, UNESCAPED_CONTROL, 2 + before)
        after_escape = '["\\n' + "a" * before + control + '"]'
        expect_decode_error(decode, after_escape, UNESCAPED_CONTROL, 4 + before + 1)


@pytest.mark.parametrize(
    "document, content, offset",
    [
        (b'"\xff"', b"\xff", 3),
        (b'"ab\xc3"', b"ab\xc3", 5),
        (b'"\xc0\x80"', b"\xc0\x80", 4),
        (b'"\xed\xa0\x80"', b"\xed\xa0\x80", 5),
        (b'"\xf4\x90\x80\x80"', b"\xf4\x90\x80\x80", 6),
        (b'"\xe2\x82\xff"', b"\xe2\x82\xff", 5),
        (b'"' + b"a" * 40 + b'\x80"', b"a" * 40 + b"\x80", 43),
        (b'["ok", "a\\n\xff"]', b"a\n\xff", 13),
        (b'["\\u00e9\xe9"]', b"\xc3\xa9\xe9", 10),
        (b'{"\xff": 1}', b"\xff", 4),
        (b'{"a": 1, "b": "\xf0\x9f\x98"}', b"\xf0\x9f\x98", 19),
    ],
)
def test_invalid_utf8_in_bytes_raises_the_interpreter_error(document, content, offset):
    exception = raised_by(loads, document)
    expected = raised_by(content.decode, "utf-8")
    assert type(exception) is UnicodeDecodeError
    assert (exception.encoding, exception.object, exception.start, exception.end, exception.reason) == (
        expected.encoding, expected.object, expected.start, expected.end, expected.reason)
    # the offset is one past the closing quote of the string
    assert note_of(exception) == location(offset)


def test_str_and_bytes_agree_on_non_ascii_strings():
    document = '{"clé": ["日本語", "😀\\u00e9", "\\ud83d\\ude00"]}'
    assert loads(document) == loads(document.encode()) == {"clé": ["日本語", "😀é", "😀"]}


def test_escaped_strings_one_after_another():
    # Escaped strings of every size in turn, keys and values, one of them beyond 64 KB: each is
    # resolved on its own, nothing of an earlier one shows in a later one.
    texts = ["a\\n" * n + "é\\u00e9\\ud83d\\ude00" * (n % 3) for n in (40, 1, 0, 70000, 2, 30000, 5, 1)]
    document = "[" + ",".join(f'"{text}", {{"{text}": "x{text}"}}' for text in texts) + "]"
    for form in (document, document.encode()):
        assert_same_value(loads(form), json.loads(document))


STRING_PIECES = ["a", "plain words ", "\x7f", "\x80", "é", "ÿ", "Ā", "\u07ff", "\u0800", "日本語", "\ud7ff",
                 "\ue000", "\uffff", "\U00010000", "😀", "\U0010ffff", "\n", '"', "\\"]


@pytest.mark.parametrize("seed", range(8))
def test_non_ascii_strings_are_made_as_the_interpreter_decodes_them(seed):
    # Random texts of every width, raw and escaped: equal to the interpreter's own decoding of
    # their UTF-8, with the same storage width (sys.getsizeof tells the kind apart), from both
    # input types. One-character texts are the interpreter's own singletons where it has them.
    rng = random.Random(seed)
    for _ in range(300):
        text = "".join(rng.choice(STRING_PIECES) for _ in range(rng.randrange(0, 12)))
        for ensure_ascii in (False, True):
            document = json.dumps([text, {text: text}], ensure_ascii=ensure_ascii)
            for form in (document, document.encode()):
                value, = (decoded := loads(form))[:1]
                assert value == text and decoded[1] == {text: text}
                assert sys.getsizeof(value) == sys.getsizeof(text.encode().decode()), ascii(text)
                if len(text) == 1:  # two decodings give one object exactly when it is a singleton
                    singleton = text.encode().decode() is text.encode().decode()
                    assert (value is text.encode().decode()) == singleton, ascii(text)


@pytest.mark.parametrize("seed", range(4))
def test_ill_formed_utf8_anywhere_raises_the_interpreter_error(seed):
    # A random byte put into random non-ASCII text, at any position: accepted exactly when the
    # interpreter accepts the content, with its value or its very UnicodeDecodeError.
    rng = random.Random(seed)
    for _ in range(2000):
        content = bytearray("".join(rng.choice(STRING_PIECES[:-3]) for _ in range(rng.randrange(1, 10))).encode())
        content[rng.randrange(len(content))] = rng.randrange(0x80, 0x100)
        try:
            expected = content.decode()
        except UnicodeDecodeError as error:
            exception = raised_by(loads, b'["' + bytes(content) + b'"]')
            assert type(exception) is UnicodeDecodeError
            assert (exception.object, exception.start, exception.end, exception.reason) == (
                error.object, error.start, error.end, error.reason)
        else:
            assert loads(b'["' + bytes(content) + b'"]') == [expected]


# Sequences the decoder transcodes a block at a time (and, in runs, four at a time), well-formed
# and not, and the texts they are put into: ASCII, and runs of characters of each length.
SEQUENCES = [
    "é".encode(), "\u07ff".encode(), "日".encode(), "\uffff".encode(), "😀".encode(), "\U0010ffff".encode(),
    b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc3", b"\xc3A", b"\xe0\x80\x80", b"\xe0\x9f\xbf",
    b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xe6\x97", b"\xe6A\xa5", b"\xe6\x97A", b"\xf0\x8f\xbf\xbf",
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf0\x9f\x98", b"\xf0\x9fA\x80", b"\xfe", b"\xff",
]
TEXT_FILLERS = ["a", "é", "Ж", "日", "😀"]


@pytest.mark.parametrize("filler", TEXT_FILLERS, ids=lambda c: f"U+{ord(c):04X}")
def test_utf8_sequences_at_every_offset(filler):
    # Each sequence after 0 to 35 filler characters and before texts of several lengths, in a
    # value and in a key, plain and after an escape: the interpreter's own value, at its storage
    # width, or its very UnicodeDecodeError with the note one past the closing quote; Fragment
    # reports the same failure.
    for before in range(36):
        for after in (0, 1, 5, 20):
            for sequence in SEQUENCES:
                text = (filler * before).encode() + sequence + (filler * after).encode()
                for escape, resolved in ((b"", b""), (b"\\n", b"\n")):
                    content = resolved + text
                    for opening, closing in ((b'["', b'", 1]'), (b'{"', b'": 1}')):
                        document = opening + escape + text + closing
                        try:
                            expected = content.decode()
                        except UnicodeDecodeError as error:
                            exception = raised_by(loads, document)
                            assert type(exception) is UnicodeDecodeError, document
                            assert (exception.object, exception.start, exception.end, exception.reason) == (
                                error.object, error.start, error.end, error.reason), document
                            offset = len(opening + escape + text) + 1
                            assert note_of(exception) == location(offset)
                            assert note_of(raised_by(tarvix.Fragment, document)) == location(offset)
                        else:
                            for form in (document, document.decode()):
                                value = loads(form)
                                decoded = value[0] if opening == b'["' else next(iter(value))
                                assert decoded == expected, document
                                assert sys.getsizeof(decoded) == sys.getsizeof(expected), document
                            tarvix.Fragment(document)


# Object keys come with their hash already cached; it must be the very hash the interpreter gives
# an equal str, whatever the secret. Run in a fresh interpreter for each hash seed.
KEY_HASHES_MATCH = f"""
import json, random, sys, tarvix
pieces = {STRING_PIECES!r}
rng = random.Random(5)
texts = ["".join(chr(0x20 + (i * 7 + n) % 0x5F) for i in range(n)) for n in range(80)]
texts += ["".join(rng.choice(pieces) for _ in range(rng.randrange(1, 16))) for _ in range(3000)]
for text in texts:
    for ensure_ascii in (False, True):
        document = json.dumps({{text: 0, "x" + text: 1}}, ensure_ascii=ensure_ascii)
        for decoded in (tarvix.loads(document), tarvix.loads(document.encode())):
            for key in decoded:
                fresh = key.encode().decode()  # a new str, its hash not yet computed
                assert hash(key) == hash(fresh), (ascii(key), hash(key), hash(fresh))
                assert decoded[fresh] == (key != text)
print(len(texts))
"""


@pytest.mark.parametrize("seed", ["0", "1", "4294967295", "random"])
def test_object_keys_hash_as_the_interpreter_hashes_them(seed):
    result = subprocess.run([sys.executable, "-c", KEY_HASHES_MATCH], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONHASHSEED": seed})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "3080"


# ---------------------------------------------------------------------------- integers


INTEGER_TOKENS = [
    "0", "-0", "7", "-7", "10", "-10",
    "9999999999999999", "-999999999999999", "-9999999999999999",
    "99999999999999999", "1844674407370955161",
    "9223372036854775807", "9223372036854775808", "-9223372036854775807", "-9223372036854775808",
    "18446744073709551615",
    "18446744073709551616", "18446744073709551619", "18446744073709551620", "18446744073709551625",
    "184467440737095516150", "100000000000000000000",
    "-9223372036854775809", "-9223372036854775810", "-92233720368547758070", "-18446744073709551615",
    "-18446744073709551616", "-100000000000000000000",
    str(10**100), str(-(10**100)), "1" * 4300, "-" + "9" * 4300,
    # Around the most digits converted from 128 bits, and the largest values that hold.
    *(f"{sign}{value}" for sign in ("", "-") for value in (
        10**37, 10**38 - 1, 10**38, 10**38 + 1, 2**127, 2**128 - 1, 2**128, 10**19 * (2**64 - 1) + 10**19 - 1,
        12345678901234567890123456789012345678,
    )),
]


@pytest.mark.parametrize("token", INTEGER_TOKENS, ids=lambda t: t if len(t) < 30 else f"{len(t)}-digits")
def test_integers(decode, token):
    for document, unwrap in ((token, lambda v: v), (f"[{token}]", lambda v: v[0]), (f'{{"k":{token}}}', lambda v: v["k"])):
        value = unwrap(decode(document))
        assert type(value) is int
        assert value == int(token)


@pytest.mark.parametrize("seed", range(3))
def test_integers_of_every_length(seed):
    rng = random.Random(seed)
    tokens = [str(rng.randrange(10 ** (length - 1), 10**length) * rng.choice((1, -1)))
              for length in range(1, 60) for _ in range(20)]
    assert loads("[" + ",".join(tokens) + "]") == [int(token) for token in tokens]


@pytest.mark.parametrize("digits", [4301, 5000])
@pytest.mark.parametrize("sign", ["", "-"])
def test_integer_digit_limit(decode, digits, sign):
    token = sign + "1" * digits
    expected = raised_by(int, token)
    exception = raised_by(decode, f"[{token}]")
    assert type(exception) is type(expected)
    assert exception.args == expected.args
    assert note_of(exception) == location(1 + len(token))


def test_integer_digit_limit_follows_the_interpreter_setting(decode):
    token = "7" * 5000
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(6000)
    try:
        assert decode(token) == int(token)
    finally:
        sys.set_int_max_str_digits(previous)


# ---------------------------------------------------------------------------- floats


@pytest.mark.parametrize(
    "token, value",
    [
        ("1E5", 100000.0), ("1e+5", 100000.0), ("100000.0", 100000.0), ("0e0", 0.0), ("0.0", 0.0),
        ("-0.0", -0.0), ("-0e0", -0.0), ("1.5", 1.5), ("-1.5e-3", -0.0015), ("1E+2", 100.0), ("1e0001", 10.0),
        ("0.1", 0.1), ("1.7976931348623157e308", sys.float_info.max), ("1.7976931348623158e308", sys.float_info.max),
        ("2.2250738585072014e-308", sys.float_info.min), ("5e-324", 5e-324), ("4.9e-324", 5e-324),
        ("1e-400", 0.0), ("-1e-400", -0.0), ("2.4703282292062327e-324", 0.0), ("2.4703282292062328e-324", 5e-324),
        ("9007199254740993.0", 9007199254740992.0), ("9007199254740993.000000000000000000001", 9007199254740994.0),
        ("1.00000000000000011102230246251565404236316680908203125", 1.0),
        ("1.000000000000000111022302462515654042363166809082031250000000001", 1.0000000000000002),
        ("0." + "0" * 400 + "1e400", 0.1),
        ("1" * 300 + ".5", float("1" * 300 + ".5")),
        ("0." + "1" * 1000, float("0." + "1" * 1000)),
        ("0e400", 0.0), ("-0.0e99999999999999999999", -0.0), ("1e-99999999999999999999", 0.0),
        ("1e-18446744073709551616", 0.0), ("1e-4294967297", 0.0), ("123456789012345678901234567890e-330", 1.2345678901234568e-301),
        ("1" + "0" * 400 + "e-400", 1.0), ("0." + "0" * 20000 + "1e20001", 1.0),
    ],
)
def test_float_values(decode, token, value):
    result = decode(token)
    assert type(result) is float
    assert float_bits(result) == float_bits(value)
    assert float_bits(decode(f"[{token}]")[0]) == float_bits(value)


def random_float_tokens(seed, count):
    """Decimal texts around random binary64 values: shortest, over-long and exact-midpoint forms."""
    generator = random.Random(seed)
    decimal.getcontext().prec = 1200
    tokens = []
    while len(tokens) < count:
        value = struct.unpack("<d", generator.getrandbits(64).to_bytes(8, "little"))[0]
        if not math.isfinite(value):
            continue
        tokens.append(repr(value).replace("inf", "1e400"))
        tokens.append(f"{value:.25e}")
        neighbour = math.nextafter(value, math.inf)
        if math.isfinite(neighbour):
            midpoint = (decimal.Decimal(value) + decimal.Decimal(neighbour)) / 2
            exact = format(midpoint, "e")
            tokens.append(exact)
            mantissa, exponent = exact.split("e")
            tokens.append(f"{mantissa}{'0' * 40}1e{exponent}")
        digits = "".join(generator.choice("0123456789") for _ in range(generator.randint(1, 800)))
        tokens.append(f"{digits[0]}.{digits[1:] or '0'}e{generator.randint(-360, 320)}")
        # Below one in fixed notation, the zeros after the point ahead of 18 to 21 significant
        # digits: as many as a 64-bit significand holds exactly, and a little more.
        significant = "".join(generator.choice("123456789") for _ in range(generator.randint(18, 21)))
        tokens.append(f"{'-' if generator.random() < 0.5 else ''}0.{'0' * generator.randint(0, 12)}{significant}")
        tokens.append(repr(generator.random() / 10 ** generator.randint(0, 6)))
    return tokens


@pytest.mark.parametrize(
    "token",
    ["1e99999999999999999999", "1e+18446744073709551617", "1e4294967297", "1e4294967296", "1e2147483648",
     "0.0001e313", "1" + "0" * 309, "-" + "9" * 309 + ".5"],
)
def test_float_exponents_that_overflow_counters_still_mean_infinity(decode, token):
    if token.lstrip("-").isdigit():
        assert decode(token) == int(token)  # an integer token is never a float
        token += ".0"
    expect_decode_error(decode, token, INVALID_NUMBER, len(token))


@pytest.mark.parametrize("seed", range(4))
def test_floats_are_correctly_rounded(seed):
    for token in random_float_tokens(seed, 300):
        expected = float(token)
        if math.isinf(expected):
            expect_decode_error(loads, token, INVALID_NUMBER, len(token))
        else:
            assert float_bits(loads(token)) == float_bits(expected), token


def exact_midpoint_above(value):
    """The point halfway between a double and the next one up (2**1024 above the largest), in
    scientific notation with every digit, as mantissa and exponent texts."""
    above = decimal.Decimal(2) ** 1024 if value == sys.float_info.max else decimal.Decimal(math.nextafter(value, math.inf))
    mantissa, exponent = format((decimal.Decimal(value) + above) / 2, "e").split("e")
    return mantissa, f"e{exponent}"


def long_float_tokens(seed):
    """Tokens of 700 to a few thousand significant digits, each also negative: the points halfway
    between two doubles (up to 767 significant digits) exact, followed by zeros only or by a nonzero
    digit far beyond the 800th, or just below; random digits around the point; long runs of zeros
    before and among the digits; integer parts of thousands of digits scaled down; and long tails on
    subnormals and on values near the largest double."""
    generator = random.Random(seed)
    decimal.getcontext().prec = 2000

    def digits(count):
        return str(generator.randint(1, 9)) + "".join(generator.choice("0123456789") for _ in range(count - 1))

    tokens = []
    edges = [0.0, 5e-324, 1e-323, 2.2250738585072009e-308, sys.float_info.min, sys.float_info.max, 1.0, 0.1]
    randoms = [struct.unpack("<d", generator.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(12)]
    for value in edges + [abs(value) for value in randoms if math.isfinite(value)]:
        mantissa, exponent = exact_midpoint_above(value)
        below = mantissa.rstrip("0").rstrip(".")
        below = below[:-1] + str(int(below[-1]) - 1) + ("" if "." in below else ".")
        tokens += [mantissa + exponent, mantissa + "0" * 2000 + exponent, mantissa + "0" * 900 + "1" + exponent,
                   below + "9" * 1500 + exponent]
    for _ in range(6):
        count = generator.randint(700, 3000)
        tokens += [
            f"{digits(1)}.{digits(count)}e{generator.randint(-330, 310)}",
            f"0.{'0' * generator.randint(1000, 5000)}{digits(count)}e{generator.randint(1000, 5300)}",
            f"{digits(count)}e-{count + generator.randint(-320, 330)}",
            f"{digits(400)}{'0' * 3000}{digits(count)}.{digits(20)}e-{3400 + count + generator.randint(-320, 320)}",
            f"1.7976931348623157{digits(count)}e308",
            f"4.9406564584124654{digits(count)}e-324",
            f"2.4703282292062327{'0' * count}{digits(40)}e-324",
        ]
    return tokens + ["-" + token for token in tokens]


@pytest.mark.parametrize("seed", range(2))
def test_long_float_tokens_are_correctly_rounded(seed):
    for token in long_float_tokens(seed):
        expected = float(token)
        if math.isinf(expected):
            for call in (loads, tarvix.Fragment):
                expect_decode_error(call, token.encode(), INVALID_NUMBER, len(token))
        else:
            assert float_bits(loads(token)) == float_bits(expected), token
            tarvix.Fragment(token.encode())


# ---------------------------------------------------------------------------- object_hook


def recording_hook():
    calls = []

    def hook(*args, **kwargs):
        assert not kwargs
        (dictionary,) = args
        assert type(dictionary) is dict
        calls.append(dict(dictionary))
        return ("result", len(calls))

    return hook, calls


def test_hook_runs_innermost_first_and_results_replace_objects():
    hook, calls = recording_hook()
    result = loads('{"a": {"b": {}}}', object_hook=hook)
    assert calls == [{}, {"b": ("result", 1)}, {"a": ("result", 2)}]
    assert result == ("result", 3)


def test_hook_order_follows_closing_braces():
    hook, calls = recording_hook()
    result = loads('[{"x": {"p": 1}, "y": [{"q": 2}, {}]}, {"r": 3}]', object_hook=hook)
    assert calls == [{"p": 1}, {"q": 2}, {}, {"x": ("result", 1), "y": [("result", 2), ("result", 3)]}, {"r": 3}]
    assert result == [("result", 4), ("result", 5)]


def test_hook_is_never_called_for_arrays_or_scalars():
    hook, calls = recording_hook()
    assert loads("[1, [2, []], \"x\", null]", object_hook=hook) == [1, [2, []], "x", None]
    assert calls == []


@pytest.mark.parametrize(
    "document, result, expected",
    [('{"a": 1}', 42, 42), ("[{}]", 0, [0]), ("[{}, {}]", None, [None, None]), ('{"a": {}}', "s", "s")],
)
def test_hook_result_of_any_type(document, result, expected):
    assert loads(document, object_hook=lambda d: result) == expected


def test_hook_sees_the_finished_dict_with_later_duplicate_values():
    hook, calls = recording_hook()
    loads('{"a": 1, "b": 2, "a": 3}', object_hook=hook)
    assert calls == [{"a": 3, "b": 2}]
    assert list(calls[0]) == ["a", "b"]


def test_hook_by_position_and_reentrant_hook():
    def hook(d):
        return loads(d["inner"]) if "inner" in d else d

    assert loads('[{"inner": "[1, {\\"x\\": 2}]"}]', hook) == [[1, {"x": 2}]]


class MemoryErrorSubclass(MemoryError):
    pass


@pytest.mark.parametrize(
    "document, offset, error_type",
    [('{"a":1}', 7, KeyError), ('[{"a":1}, 2]', 8, KeyError), ('{"a": {}}', 8, KeyError), ('  {}  ', 4, KeyError),
     ('{"a":1}', 7, ValueError), ('{"a":1}', 7, SystemExit), ('{"a":1}', 7, MemoryError),
     ('{"a":1}', 7, MemoryErrorSubclass)],
)
def test_raising_hook_keeps_its_exception_and_gets_the_note(document, offset, error_type):
    cause = OSError("cause")
    error = error_type("k")

    def hook(d):
        raise error from cause

    exception = raised_by(loads, document, object_hook=hook)
    assert exception is error
    assert type(exception) is error_type
    assert exception.args == ("k",)
    assert exception.__cause__ is cause
    assert exception.__traceback__ is not None
    assert note_of(exception) == location(offset)


def test_note_is_appended_to_existing_notes():
    error = RuntimeError("x")
    error.add_note("first")

    def hook(d):
        raise error

    exception = raised_by(loads, "{}", object_hook=hook)
    assert exception is error
    assert exception.__notes__ == ["first", location(2)]


class NoteRecordingError(Exception):
    def add_note(self, note):
        self.recorded = note
        super().add_note(note)


def test_note_is_added_through_the_add_note_method():
    def hook(d):
        raise NoteRecordingError()

    exception = raised_by(loads, '[{"a": 1}]', object_hook=hook)
    assert exception.recorded == location(9)
    assert exception.__notes__ == [location(9)]


class NoteRefusingError(Exception):
    def add_note(self, note):
        raise OSError("refused")


def test_failing_add_note_does_not_replace_the_exception():
    error = NoteRefusingError("x")

    def hook(d):
        raise error

    exception = raised_by(loads, "{}", object_hook=hook)
    assert exception is error
    assert not hasattr(exception, "__notes__")
    assert exception.__context__ is None


def test_hook_called_once_per_object_in_a_long_document():
    count = 0

    def hook(d):
        nonlocal count
        count += 1
        return count

    assert loads("[" + ",".join(["{}"] * 10000) + "]", object_hook=hook) == list(range(1, 10001))


# ---------------------------------------------------------------------------- structure


@pytest.mark.parametrize(
    "document, value",
    [("[]", []), ("{}", {}), ("[[]]", [[]]), (' {"a": [1, {"b": null}]} ', {"a": [1, {"b": None}]}),
     ('{"": 0}', {"": 0}), ('[1, "2", [3], {"4": 5}]', [1, "2", [3], {"4": 5}])],
)
def test_containers(decode, document, value):
    assert decode(document) == value


@pytest.mark.parametrize(
    "document, items",
    [
        ('{"a": 1, "a": 2}', [("a", 2)]),
        ('{"a": 1, "b": 2, "a": 3}', [("a", 3), ("b", 2)]),
        ('{"a": 1, "\\u0061": 2}', [("a", 2)]),
        ('{"b": 1, "a": 2, "b": {"c": 1}}', [("b", {"c": 1}), ("a", 2)]),
    ],
)
def test_duplicate_keys_keep_first_position_and_last_value(document, items):
    assert list(loads(document).items()) == items


def nesting_depth(value, container_type, step):
    """How many containers of the type are nested along the path that `step` takes into each."""
    depth = 0
    while isinstance(value, container_type) and value:
        value = step(value)
        depth += 1
    return depth + (isinstance(value, container_type))


def test_deeply_nested_arrays():
    depth = 100_000
    value = loads("[" * depth + "]" * depth)
    assert nesting_depth(value, list, lambda v: v[0]) == depth


def test_deeply_nested_objects():
    depth = 100_000
    value = loads('{"a":' * depth + "1" + "}" * depth)
    assert nesting_depth(value, dict, lambda v: v["a"]) == depth


def test_deeply_nested_failure():
    depth = 100_000
    expect_decode_error(loads, "[" * depth, UNEXPECTED_EOF, depth)
    expect_decode_error(loads, '{"a":[' * depth + "x", EXPECTED_VALUE, 6 * depth)


def test_nested_objects_each_pass_through_the_hook():
    depth = 10_000
    value = loads('{"a":' * depth + "1" + "}" * depth, object_hook=lambda d: [d["a"]])
    assert nesting_depth(value, list, lambda v: v[0]) == depth
