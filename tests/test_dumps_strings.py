"""dumps: JSON strings, values and keys, checked against a byte-by-byte escaper."""

import codecs
import itertools
import json
import sys

import pytest

from tarvix import dumps

# What each UTF-8 byte of a string becomes: quotation mark and backslash get a backslash, control
# bytes a lower-case \u00XX escape, every other byte is copied.
ESCAPED = [bytes([b]) for b in range(256)]
for _control in range(0x20):
    ESCAPED[_control] = b"\\u00%02x" % _control
ESCAPED[0x22] = b'\\"'
ESCAPED[0x5C] = b"\\\\"


def reference(text):
    """The JSON string of text, escaped one byte at a time."""
    return b'"' + b"".join(map(ESCAPED.__getitem__, text.encode("utf-8"))) + b'"'


class Subclass(str):
    """Instances keep their characters in a separate block, not after the object header."""


def assert_batch(strings):
    """Every string, plain and as a subclass instance, alone, in an array and as a key gives the reference bytes."""
    expected = [reference(s) for s in strings]
    array = b"[" + b",".join(expected) + b"]"
    if dumps(strings) != array:
        for text, escaped in zip(strings, expected):
            assert dumps(text) == escaped, text
        pytest.fail("strings differ only inside an array")
    assert dumps([Subclass(s) for s in strings]) == array
    assert dumps(dict.fromkeys(strings, 0)) == b"{" + b",".join(e + b":0" for e in expected) + b"}"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", b'""'),
        ('a"b\\c', b'"a\\"b\\\\c"'),
        ("\n", b'"\\u000a"'),
        ("\x00", b'"\\u0000"'),
        ("\x1f", b'"\\u001f"'),
        ("\b\t\f\r", b'"\\u0008\\u0009\\u000c\\u000d"'),
        ("\x1a\x1b", b'"\\u001a\\u001b"'),
        ("/", b'"/"'),
        ("\x7f", b'"\x7f"'),
        (" !#[]~", b'" !#[]~"'),
        ("\u00e9", b'"\xc3\xa9"'),
        ("\u0080", b'"\xc2\x80"'),
        ("\u20ac", b'"\xe2\x82\xac"'),
        ("\uffff", b'"\xef\xbf\xbf"'),
        ("\U0001f600", b'"\xf0\x9f\x98\x80"'),
        ("\U0010ffff", b'"\xf4\x8f\xbf\xbf"'),
        ("\u2028\u2029", b'"\xe2\x80\xa8\xe2\x80\xa9"'),
    ],
    ids=repr,
)
def test_escape_table(text, expected):
    assert dumps(text) == expected
    assert reference(text) == expected
    assert dumps({text: text}) == b"{" + expected + b":" + expected + b"}"


def test_every_ascii_character():
    everything = "".join(map(chr, range(128)))
    assert_batch([chr(c) for c in range(128)] + [everything, everything[::-1]])
    assert json.loads(dumps(everything)) == everything


# Characters inserted at each position: the special bytes and their nearest ordinary neighbours,
# which a block test comparing byte ranges is most likely to get wrong, and multi-byte sequences.
INSERTED = "\x00\x01\x08\x09\x0a\x0c\x0d\x1e\x1f\x20\x21\x22\x23\x2f\x5b\x5c\x5d\x7e\x7f\x80\xff\u0800\U0001f600"
FILLERS = {
    "ascii": "a",
    "mixed": "x/~\x7f]#!\u20ac\u00e9\U0001f600",
    "high-bytes": "\u07ff\uffbf",
}


@pytest.mark.parametrize("filler", FILLERS.values(), ids=FILLERS.keys())
@pytest.mark.parametrize("inserted", INSERTED, ids=lambda c: f"U+{ord(c):04X}")
def test_one_character_at_every_position(filler, inserted):
    strings = []
    for length in range(41):
        base = list(itertools.islice(itertools.cycle(filler), length))
        strings.append("".join(base))
        for position in range(length):
            with_one = base.copy()
            with_one[position] = inserted
            strings.append("".join(with_one))
            # A second special byte at the end, after the byte loop has taken over.
            with_one[-1] = '"'
            strings.append("".join(with_one))
    assert_batch(list(dict.fromkeys(strings)))


# Stop bytes among the fillers of each storage width, two and three to a string at every pair of
# positions (the third at a few places after them), in strings of every length to 64: the escapes
# of one block and of the blocks around it, and the last bytes of a string, which are escaped from
# a padded copy.
STOP_CHARACTERS = '\x00\n"\\\x1f'


PAIR_FILLERS = {**FILLERS, "latin-1": "\u00e9a\u00ff b"}


@pytest.mark.parametrize("filler", PAIR_FILLERS.values(), ids=PAIR_FILLERS.keys())
def test_stop_characters_at_every_pair_of_positions(filler):
    strings = []
    turn = itertools.count()
    for length in range(2, 65):
        base = list(itertools.islice(itertools.cycle(filler), length))
        for first, second in itertools.combinations(range(length), 2):
            with_two = base.copy()
            with_two[first] = STOP_CHARACTERS[next(turn) % len(STOP_CHARACTERS)]
            with_two[second] = STOP_CHARACTERS[next(turn) % len(STOP_CHARACTERS)]
            strings.append("".join(with_two))
            for third in {second + 1, (second + length) // 2, length - 1} - {first, second, length}:
                with_three = with_two.copy()
                with_three[third] = STOP_CHARACTERS[next(turn) % len(STOP_CHARACTERS)]
                strings.append("".join(with_three))
    assert_batch(list(dict.fromkeys(strings)))
    assert all(json.loads(dumps(text)) == text for text in strings[::97])


@pytest.mark.parametrize("length", [1000, 4096, 100_003])
def test_long_strings(length):
    plain = "".join(itertools.islice(itertools.cycle("abc\u00e9\U0001f600~"), length))
    strings = [
        plain,
        plain[:-1] + "\n",
        "\\" + plain,
        "\x00" * length,
        '"' * length,
        plain[: length // 2] + "\x1f" + plain[length // 2 :],
        # Escapes all along text of each storage width, each taking more room than the rest needs.
        "\u00e9\x00" * (length // 2),
        "\u20ac\n\"" * (length // 3),
        "\U0001f600\\\x1f" * (length // 3),
    ]
    assert_batch(strings)


def test_every_code_point():
    # All scalar values above ASCII, surrogates excluded, are copied as their UTF-8 bytes.
    text = "".join(map(chr, itertools.chain(range(0x80, 0xD800), range(0xE000, 0x110000))))
    assert dumps(text) == b'"' + text.encode("utf-8") + b'"'
    assert dumps([text]) == b'["' + text.encode("utf-8") + b'"]'


@pytest.mark.parametrize("text", ["\u00e9t\u00e9\n", "\u0100\"x", "\U00010000\\"], ids=["latin-1", "ucs-2", "ucs-4"])
def test_every_string_storage_kind(text):
    assert dumps(text) == reference(text)
    assert dumps(text) == reference(text)
    assert json.loads(dumps(text)) == text


STORAGE_WIDTHS = {
    "latin-1": "caf\u00e9 cr\u00e8me " * 50,
    "ucs-2": "\u6570\u636e \u20ac " * 50,
    "ucs-4": "\U0001f600 x " * 50,
}


@pytest.mark.parametrize("text", STORAGE_WIDTHS.values(), ids=STORAGE_WIDTHS.keys())
def test_strings_are_left_as_they_were(text):
    """The UTF-8 is made from the string's own storage: no UTF-8 form is added to the string, which
    would stay in it as long as it lives."""
    values = [text + str(i) for i in range(3)]
    subclass = Subclass(text)
    before = [sys.getsizeof(value) for value in (*values, subclass)]
    dumps([values[0], {values[1]: 1}, subclass])
    dumps(values[2])
    assert [sys.getsizeof(value) for value in (*values, subclass)] == before


@pytest.mark.parametrize("filler", ["a", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin-1", "ucs-2", "ucs-4"])
@pytest.mark.parametrize("surrogate", ["\ud800", "\udbff", "\udc00", "\udfff"])
def test_surrogate_at_every_position(filler, surrogate):
    for length in range(1, 12):
        for position in range(length):
            text = filler * position + surrogate + filler * (length - position - 1)
            try:
                text.encode("utf-8")
            except UnicodeEncodeError as error:
                expected = error.args
            for value in (text, [1, text], {"k": text}, {text: 1}, Subclass(text)):
                with pytest.raises(UnicodeEncodeError) as raised:
                    dumps(value)
                assert raised.value.args == expected


def with_utf8_cached(text):
    """The string, after the interpreter was asked for its UTF-8 form, which it then keeps.

    A codec's name is converted to UTF-8 by the interpreter's own conversion, which keeps the form
    in the string, before the name is looked up; the lookup fails, and the form stays. (ctypes,
    which could ask directly, is missing where the interpreter was built without libffi.)
    """
    before = sys.getsizeof(text)
    with pytest.raises((LookupError, ValueError)):
        codecs.lookup(text)
    assert text.isascii() or sys.getsizeof(text) > before
    return text


@pytest.mark.parametrize("text", STORAGE_WIDTHS.values(), ids=STORAGE_WIDTHS.keys())
def test_strings_with_their_utf8_form_cached(text):
    # Written from the form the string keeps, escapes included, alike as values, keys and subclasses.
    strings = [with_utf8_cached(text + special) for special in ("", "\n", '"x\\', "\x00" * 9)]
    strings.append(with_utf8_cached(Subclass(text + "\t")))
    assert_batch(strings)
