"""The benchmark's built-in documents, made by a seeded generator so that every run and every
machine gets the same bytes.

Seven shapes, from about 1 to 3 MB each:
  strings  records of text in several scripts, with emoji, escapes and control characters;
           one record in four is written with \\uXXXX escapes for every non-ASCII character
  floats   polygon outlines: long arrays of coordinate pairs, mostly 6 to 7 decimals, some full
           doubles, some with exponents
  ints     an event catalogue: many small objects with integer values (up to the 64-bit limits),
           booleans, nulls, a shared set of keys and numeric string keys
  api      a page of an issue tracker's REST API: many small objects with URLs, dates, short texts
           and some non-ASCII words
  config   a deep configuration tree (11 levels), indented: short keys, booleans, small values
  numeric  sensor time series and a triangle mesh: long arrays of integers and short floats
  escaped  a log export: JSON text inside strings, stack traces, Windows paths, and half the
           records with \\uXXXX escapes for every non-ASCII character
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


# --- Documents shaped like real traffic ------------------------------------------------------------

LOGINS = ("octocat", "mona", "hubot", "j-müller", "sato_k", "dev-ops-bot", "l.garcía", "wei.zhang",
          "renovate[bot]", "anna-k", "p_dubois", "ivan.petrov")
LABELS = (("bug", "d73a4a", "Something isn't working"), ("enhancement", "a2eeef", "New feature or request"),
          ("documentation", "0075ca", "Improvements or additions to documentation"),
          ("good first issue", "7057ff", "Good for newcomers"), ("needs triage", "ededed", None),
          ("performance", "fbca04", "Speed or memory use"), ("wontfix", "ffffff", "This will not be worked on"))
SENTENCE_WORDS = ("the", "decoder", "fails", "when", "input", "contains", "a", "nested", "object", "with",
                  "trailing", "commas", "after", "upgrade", "to", "version", "we", "see", "error", "in",
                  "production", "logs", "steps", "reproduce", "expected", "behaviour", "actual", "result",
                  "is", "not", "correct", "please", "check", "this", "thanks", "build", "cache", "timeout")


def _sentence(rng, low, high, accent=0.0):
    words = [rng.choice(WORDS) if rng.random() < accent else rng.choice(SENTENCE_WORDS)
             for _ in range(rng.randint(low, high))]
    return " ".join(words).capitalize() + rng.choice((".", ".", "?", "!"))


def _timestamp(rng):
    return (f"20{rng.randint(18, 25)}-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T"
            f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}Z")


def _user(rng):
    login = rng.choice(LOGINS)
    user_id = rng.randrange(1, 10**8)
    return {"login": login, "id": user_id, "node_id": f"MDQ6VXNlcj{user_id:08}",
            "avatar_url": f"https://avatars.example.com/u/{user_id}?v=4",
            "html_url": f"https://example.com/{login}", "type": "Bot" if "bot" in login else "User",
            "site_admin": rng.random() < 0.02}


def _issue(rng, number):
    paragraphs = ["\n".join(_sentence(rng, 4, 16, 0.05) for _ in range(rng.randint(1, 4)))
                  for _ in range(rng.randint(0, 3))]
    return {
        "url": f"https://api.example.com/repos/acme/widgets/issues/{number}", "id": rng.randrange(10**9, 3 * 10**9),
        "number": number, "title": _sentence(rng, 3, 12, 0.03), "user": _user(rng),
        "labels": [{"id": rng.randrange(10**9), "name": name, "color": color, "default": rng.random() < 0.3,
                    "description": description} for name, color, description in rng.sample(LABELS, rng.randint(0, 3))],
        "state": rng.choice(("open", "closed")), "locked": False,
        "assignee": _user(rng) if rng.random() < 0.3 else None, "milestone": None,
        "comments": rng.randint(0, 40), "created_at": _timestamp(rng), "updated_at": _timestamp(rng),
        "closed_at": _timestamp(rng) if rng.random() < 0.4 else None,
        "author_association": rng.choice(("OWNER", "MEMBER", "CONTRIBUTOR", "NONE")),
        "body": "\r\n\r\n".join(paragraphs) if paragraphs else None,
        "reactions": {"total_count": rng.randint(0, 9), "+1": rng.randint(0, 5), "-1": 0,
                      "laugh": rng.randint(0, 2), "hooray": 0, "confused": 0, "heart": rng.randint(0, 3)},
    }


def api(rng):
    """A page of an issue tracker's REST API: many small objects, URLs, dates and short texts,
    mostly ASCII with some accented or other-script words and CR LF line breaks in bodies."""
    issues, size = [], 0
    while size < 1_000_000:
        issues.append(_issue(rng, 10000 - len(issues)))
        size += len(json.dumps(issues[-1], ensure_ascii=False))
    return json.dumps(issues, ensure_ascii=False, separators=(",", ":"))


SETTING_WORDS = ("cache", "timeout", "retry", "backoff", "limit", "pool", "size", "host", "port", "path",
                 "enabled", "level", "format", "buffer", "interval", "threshold", "region", "replicas",
                 "secret", "token", "endpoint", "policy", "mode", "max", "min", "window", "queue", "worker")


def _setting_name(rng):
    return "_".join(rng.sample(SETTING_WORDS, rng.randint(1, 3)))


def _setting(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice((True, False))
    if kind < 0.55:
        return rng.choice((0, 1, 3, 5, 10, 30, 60, 100, 256, 1024, 8080, 65536))
    if kind < 0.6:
        return rng.choice((0.5, 0.75, 0.99, 1.5, 2.0))
    if kind < 0.95:
        return rng.choice(("info", "debug", "warn", "json", "text", "eu-west-1", "us-east-2", "/var/lib/app",
                           "redis://cache:6379/0", "500m", "256Mi", "${ENV:APP_TOKEN}", "*.example.com"))
    return [rng.choice(("a", "b", "c", "primary", "secondary")) for _ in range(rng.randint(0, 4))]


def _settings_tree(rng, depth):
    node = {}
    for _ in range(rng.randint(2, 6)):
        name = _setting_name(rng)
        node[name] = _settings_tree(rng, depth - 1) if depth > 0 and rng.random() < 0.45 else _setting(rng)
    return node


def config(rng):
    """A deep configuration tree, indented as people keep such files: nested objects of short
    snake_case keys, booleans, small numbers and short strings."""
    services = {f"service_{index:03}": _settings_tree(rng, 7) for index in range(50)}
    return json.dumps({"version": 3, "services": services}, indent=2)


def numeric(rng):
    """Sensor time series and a triangle mesh: long arrays of integers (timestamps, indices, counts)
    and of short decimal floats."""
    series = []
    for index in range(24):
        start, value = rng.randrange(1_600_000_000_000, 1_700_000_000_000), rng.uniform(-20, 40)
        points = rng.randint(1500, 3000)
        timestamps, values, counts = [], [], []
        for step in range(points):
            value += rng.gauss(0, 0.3)
            timestamps.append(start + 1000 * step + rng.randrange(5))
            values.append(round(value, rng.choice((1, 2, 2, 3))))
            counts.append(rng.randrange(200) if rng.random() < 0.9 else rng.randrange(10**6))
        series.append({"sensor": f"s{index:02}", "unit": "C", "timestamps": timestamps, "values": values,
                       "counts": counts})
    vertices = [[round(rng.uniform(-1, 1), 5) for _ in range(3)] for _ in range(12000)]
    faces = [[rng.randrange(len(vertices)) for _ in range(3)] for _ in range(24000)]
    return json.dumps({"series": series, "mesh": {"vertices": vertices, "faces": faces}}, separators=(",", ":"))


STACK_FRAMES = ('  File "/srv/app/handlers.py", line {}, in handle\n    result = self.dispatch(request)',
                '  File "C:\\\\Users\\\\build\\\\app\\\\worker.py", line {}, in run\n\tjob.execute()',
                '  File "/usr/lib/python3/json/decoder.py", line {}, in raw_decode\n    obj, end = self.scan_once(s, idx)')


def _log_record(rng, index):
    request = {"method": rng.choice(("GET", "POST", "PUT")), "path": f"/api/v2/items/{rng.randrange(10**6)}",
               "query": {"q": _text(rng, 2), "page": rng.randint(1, 50)},
               "headers": {"user-agent": "Mozilla/5.0 (X11; Linux x86_64)", "accept": "application/json"}}
    record = {"ts": _timestamp(rng), "level": rng.choice(("INFO", "INFO", "WARNING", "ERROR")),
              "logger": rng.choice(("app.http", "app.worker", "app.db")), "seq": index,
              "message": json.dumps(request, ensure_ascii=rng.random() < 0.5),
              "path": rng.choice(("C:\\Program Files\\App\\config.ini", "/etc/app/app.conf", "\\\\server\\share\\x"))}
    if record["level"] == "ERROR":
        record["stack"] = "Traceback (most recent call last):\n" + "\n".join(
            rng.choice(STACK_FRAMES).format(rng.randint(10, 900)) for _ in range(rng.randint(2, 6)))
    return record


def escaped(rng):
    """A log export: messages that hold JSON text of their own (escaped quotes and backslashes),
    stack traces with line breaks and tabs, Windows paths, and every other record written with
    \\uXXXX escapes for its non-ASCII characters (surrogate pairs for emoji)."""
    parts, size, index = [], 0, 0
    while size < 1_000_000:
        part = json.dumps(_log_record(rng, index), ensure_ascii=index % 2 == 0, separators=(",", ":"))
        parts.append(part)
        size += len(part.encode())
        index += 1
    return "[" + ",".join(parts) + "]"


SHAPES = {"strings": strings, "floats": floats, "ints": ints, "api": api, "config": config, "numeric": numeric,
          "escaped": escaped}


def generate(shape):
    """Returns the named document as UTF-8 bytes; the same bytes on every call."""
    return SHAPES[shape](random.Random(f"{SEED}:{shape}")).encode()
