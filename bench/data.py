"""The benchmark's built-in documents, made by a seeded generator so that every run and every
machine gets the same bytes.

Three shapes, a few MB each:
  strings  records of text in several scripts, with emoji, escapes and control characters;
           one record in four is written with \\uXXXX escapes for every non-ASCII character
  floats   polygon outlines: long arrays of coordinate pairs, mostly 6 to 7 decimals, some full
           doubles, some with exponents
  ints     an event catalogue: many small objects with integer values (up to the 64-bit limits),
           booleans, nulls, a shared set of keys and numeric string keys
"""

import json
import random

SEED = 20240611
TARGET_SIZE = 3_000_000

WORDS = (
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "release", "notes", "server",
    "café", "naïve", "Zürich", "señor", "façade", "crème", "brûlée", "Ångström", "smörgåsbord",
    "Москва", "привет", "данные", "Αθήνα", "λόγος", "שלום", "مرحبا", "नमस्ते", "東京", "数据",
    "日本語", "한국어", "ไทย", "😀", "🚀", "👍🏽", "🇫🇷", "∑", "→", "€", "½",
)
# Text that must come out escaped, or that decoders must unescape.
SPECIALS = (
    '"quoted"', "back\\slash", "line\nbreak", "tab\there", "carriage\r", "\x01\x1f", "</script>",
    "\u2028", "\x7f", "a/b", "\\u0041",
)
LANGUAGES = ("en", "fr", "de", "ru", "el", "he", "ar", "hi", "ja", "zh", "ko", "th")


def _text(rng, words):
    parts = [rng.choice(SPECIALS) if rng.random() < 0.08 else rng.choice(WORDS) for _ in range(words)]
    return " ".join(parts)


def _string_record(rng, index):
    record = {
        "id": index,
        "user": {"name": _text(rng, 2), "screen_name": f"user_{rng.randrange(10**6)}",
                 "lang": rng.choice(LANGUAGES)},
        "text": _text(rng, rng.randint(8, 40)),
        "tags": [_text(rng, 1) for _ in range(rng.randint(0, 4))],
        "reply_to": None,
    }
    if index % 50 == 7:
        record["body"] = _text(rng, rng.randint(400, 1500))
    if rng.random() < 0.3:
        record["reply_to"] = {"id": rng.randrange(index + 1), "text": _text(rng, 6)}
    return record


def strings(rng):
    parts, size, index = [], 0, 0
    while size < TARGET_SIZE:
        part = json.dumps(_string_record(rng, index), ensure_ascii=index % 4 == 0, separators=(",", ":"))
        parts.append(part)
        size += len(part.encode())
        index += 1
    return "[" + ",".join(parts) + "]"


def _coordinate(rng, value):
    kind = rng.random()
    if kind < 0.80:
        return round(value, rng.choice((6, 7)))
    if kind < 0.95:
        return value  # all 17 significant digits
    return value * 10.0 ** rng.choice((-12, -7, 21, 23))  # printed with an exponent


def _ring(rng, points):
    x, y = rng.uniform(-180, 180), rng.uniform(-90, 90)
    ring = []
    for _ in range(points):
        x += rng.gauss(0, 0.01)
        y += rng.gauss(0, 0.01)
        ring.append([_coordinate(rng, x), _coordinate(rng, y)])
    ring.append(list(ring[0]))
    return ring


def floats(rng):
    features, size = [], 0
    while size < TARGET_SIZE:
        rings = [_ring(rng, rng.randint(50, 2000)) for _ in range(rng.randint(1, 3))]
        features.append({
            "type": "Feature",
            "properties": {"name": f"area {len(features)}", "scale": rng.random()},
            "geometry": {"type": "Polygon", "coordinates": rings},
        })
        size += sum(len(ring) for ring in rings) * 28
    return json.dumps({"type": "FeatureCollection", "features": features}, separators=(",", ":"))


KEYS = ("id", "seat", "row", "section", "price", "zone", "available", "area", "block", "level",
        "capacity", "start", "end", "duration", "venue", "category", "subcategory", "note", "logo",
        "topic", "audience", "sold", "reserved", "discount")
INT_EDGES = (0, -1, 2**31 - 1, -(2**31), 2**32, 2**53 + 1, 2**63 - 1, -(2**63))


def _integer(rng):
    kind = rng.random()
    if kind < 0.55:
        return rng.randrange(100)
    if kind < 0.85:
        return rng.randrange(-10**6, 10**9)
    if kind < 0.97:
        return rng.randrange(10**12, 10**13)  # millisecond timestamps
    return rng.choice(INT_EDGES)


def _small_object(rng):
    obj = {}
    for key in rng.sample(KEYS, rng.randint(3, 10)):
        kind = rng.random()
        if kind < 0.80:
            obj[key] = _integer(rng)
        elif kind < 0.93:
            obj[key] = kind < 0.87
        else:
            obj[key] = None
    return obj


def ints(rng):
    events, performances, size = {}, [], 0
    while size < TARGET_SIZE:
        event_id = rng.randrange(10**8, 10**9)
        events[str(event_id)] = {"id": event_id, "topics": [rng.randrange(10**8) for _ in range(rng.randint(0, 5))],
                                 "prices": _small_object(rng)}
        performances.append({"eventId": event_id, "seats": [_small_object(rng) for _ in range(rng.randint(1, 8))],
                             "start": rng.randrange(10**12, 10**13), "logo": None})
        size += 105 + 128 * len(performances[-1]["seats"])
    return json.dumps({"events": events, "performances": performances}, separators=(",", ":"))


SHAPES = {"strings": strings, "floats": floats, "ints": ints}


def generate(shape):
    """Returns the named document as UTF-8 bytes; the same bytes on every call."""
    return SHAPES[shape](random.Random(f"{SEED}:{shape}")).encode()
