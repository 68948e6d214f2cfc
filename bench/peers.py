"""The libraries the benchmark runs, and how each one decodes and encodes.

Each call is written once, as the Python expression that the benchmark compiles and runs and
prints: `b` is the input `bytes` of a decode, `obj` the value of an encode. Every encode yields
`bytes` holding compact UTF-8 JSON (no whitespace, non-ASCII characters unescaped), through the
library's nearest equivalent where it only returns `str`.
"""

import importlib
import importlib.metadata
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

# Where bench/install-peers keeps pip's output for a library it could not install: in the venv.
INSTALL_LOGS = Path(sys.prefix) / ".bench-peers"


@dataclass(frozen=True)
class Peer:
    name: str
    module: str  # imported before the calls are compiled
    decode: str
    encode: str | None  # None for a library that only decodes
    distribution: str | None = None  # the package in requirements-bench.txt
    setup: str = ""  # run once after the import, in the namespace of the calls
    compiled: str | None = None  # a module whose absence means a slow pure-Python fallback


PEERS = (
    Peer("tarvix", "tarvix", "tarvix.loads(b)", "tarvix.dumps(obj)", distribution="tarvix"),
    Peer("json", "json", "json.loads(b)", 'json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()'),
    Peer("msgspec", "msgspec.json", "msgspec.json.decode(b)", "msgspec.json.encode(obj)", distribution="msgspec"),
    Peer("ujson", "ujson", "ujson.loads(b)",
         "ujson.dumps(obj, ensure_ascii=False, escape_forward_slashes=False).encode()", distribution="ujson"),
    Peer("rapidjson", "rapidjson", "rapidjson.loads(b)", "rapidjson.dumps(obj, ensure_ascii=False).encode()",
         distribution="python-rapidjson"),
    Peer("simplejson", "simplejson", "simplejson.loads(b)",
         'simplejson.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()',
         distribution="simplejson", compiled="simplejson._speedups"),
    # The parser is made once and reused, as that library intends; `True` builds plain Python
    # objects instead of lazy proxies.
    Peer("pysimdjson", "simdjson", "parser.parse(b, True)", None, distribution="pysimdjson",
         setup="parser = simdjson.Parser()"),
    # Default settings, which keep a cache of recent keys and short strings across calls.
    Peer("jiter", "jiter", "jiter.from_json(b)", None, distribution="jiter"),
)
REFERENCE = "json"
SUBJECT = "tarvix"
# The peers whose decode keeps a cache of keys and short strings from one call to the next: where
# keys or strings repeat, their figures tell how well the cache fits the benchmark's input.
CACHING = ("msgspec", "jiter")


@dataclass
class Library:
    peer: Peer
    version: str
    origin: str  # how it came to be installed
    decode: Callable[[bytes], object]
    encode: Callable[[object], bytes] | None


def _origin(distribution):
    """Where the installed package came from, read from the wheel tag that pip recorded."""
    if distribution is None:
        return "standard library"
    tags = importlib.metadata.distribution(distribution).read_text("WHEEL") or ""
    platforms = [line.rsplit("-", 1)[-1] for line in tags.splitlines() if line.startswith("Tag:")]
    if any(platform.startswith(("manylinux", "musllinux")) for platform in platforms):
        return "wheel"
    if platforms == ["any"]:
        return "wheel (pure Python)"
    return "built from source"


def _install_failure(distribution):
    """The telling line of pip's output for a failed install, or None."""
    log = INSTALL_LOGS / f"{distribution}.failed"
    if not log.exists():
        return None
    lines = [line.strip() for line in log.read_text(errors="replace").splitlines() if line.strip()]
    telling = [line for line in lines if "fatal error" in line or line.startswith("ERROR:")] or lines[-1:]
    return (f"pip failed ({telling[0] if telling else 'no output'}; log: {log}; "
            f"delete {INSTALL_LOGS.parent / '.bench-peers.stamp'} to try again)")


def load(peer):
    """Imports the library and compiles its calls; raises ImportError when it is not installed."""
    namespace = {}
    exec(f"import {peer.module}", namespace)
    exec(peer.setup, namespace)
    version = (sys.version.split()[0] if peer.distribution is None
               else importlib.metadata.version(peer.distribution))
    origin = _origin(peer.distribution)
    if peer.compiled:
        try:
            importlib.import_module(peer.compiled)
        except ImportError:
            origin += ", compiled part missing: pure Python"
    return Library(peer, version, origin, eval(f"lambda b: {peer.decode}", namespace),
                   eval(f"lambda obj: {peer.encode}", namespace) if peer.encode else None)


def load_all(names=None):
    """Returns the libraries that load, and for each one that does not, the reason."""
    libraries, missing = [], {}
    for peer in PEERS:
        if names is not None and peer.name not in names:
            continue
        try:
            libraries.append(load(peer))
        except ImportError as error:
            missing[peer.name] = (peer.distribution and _install_failure(peer.distribution)) or f"not importable ({error})"
    return libraries, missing


def by_name(name):
    return next(peer for peer in PEERS if peer.name == name)
