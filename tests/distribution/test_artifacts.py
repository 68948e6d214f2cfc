"""The distributions that `make wheels` leaves in dist/: names, tags, contents and metadata.

Run by `make test-wheels` (scripts/wheels test) with the packaging tools' environment, which has
pyelftools (through auditwheel) and trove-classifiers.
"""

import email.parser
import pathlib
import re
import subprocess
import tarfile
import tomllib
import zipfile

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from trove_classifiers import classifiers as KNOWN_CLASSIFIERS

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
STUB = (ROOT / "src" / "tarvix.pyi").read_bytes()
# What the sdist carries besides PKG-INFO: what building the module takes, and what its metadata
# names.
SDIST_SOURCES = ["pyproject.toml", "CMakeLists.txt", "src", "README.md", "LICENSE"]
DIST_INFO = f"tarvix-{VERSION}.dist-info"

# The shared libraries of the C library that a module may need: every manylinux or musllinux
# system has them (musl's one library is its loader too, named as on Alpine).
C_LIBRARY = {
    "glibc": {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"},
    "musl": {"libc.musl-x86_64.so.1", "libc.musl-aarch64.so.1"},
}
# (file-name tags, architecture, C library, the module's extension suffix, ELF machine): every
# interpreter, machine and C library that a wheel is built for.
WHEELS = [
    (tags, arch, libc, f"cpython-{tags.split('-cp')[1]}-{arch}-linux-{'musl' if libc == 'musl' else 'gnu'}", machine)
    for arch, machine in (("x86_64", "EM_X86_64"), ("aarch64", "EM_AARCH64"))
    for libc, interpreters in (("glibc", ("cp314", "cp314t", "cp315")), ("musl", ("cp314", "cp314t")))
    for tags in (f"{interpreter.rstrip('t')}-{interpreter}" for interpreter in interpreters)
]
# The platform tags that auditwheel gives each C library's wheels: the oldest that the module's
# symbols allow (it takes none of the C++ runtime, and only the C library's oldest symbols).
PLATFORMS = {"glibc": "manylinux2014_{arch}.manylinux_2_17_{arch}", "musl": "musllinux_1_2_{arch}"}


def wheels_of(tags, arch, libc):
    """The wheels in dist/ of these tags, for this machine and C library."""
    family = "musllinux" if libc == "musl" else "manylinux"
    return sorted(DIST.glob(f"tarvix-{VERSION}-{tags}-{family}*_{arch}.whl"))


def wheel_path(tags, arch, libc):
    """The one wheel of these tags, or a skip where it was not built (no interpreter or toolchain)."""
    found = wheels_of(tags, arch, libc)
    if not found:
        pytest.skip(f"no {tags} {arch} {libc} wheel in {DIST}: scripts/wheels build skipped it on this machine")
    assert len(found) == 1, found
    return found[0]


def metadata(text):
    return email.parser.Parser().parsestr(text)


def files_of(archive_names):
    return {name for name in archive_names if not name.endswith("/")}


def dynamic_section(elf):
    return next(section for section in elf.iter_sections() if isinstance(section, DynamicSection))


@pytest.fixture(params=WHEELS, ids=lambda wheel: f"{wheel[0]}-{wheel[1]}-{wheel[2]}")
def wheel(request):
    tags, arch, libc, suffix, machine = request.param
    path = wheel_path(tags, arch, libc)
    with zipfile.ZipFile(path) as archive:
        yield path, archive, tags, arch, libc, suffix, machine


def test_dist_holds_only_the_distributions():
    expected = re.compile(
        rf"tarvix-{re.escape(VERSION)}-cp3\d+-cp3\d+t?-manylinux2014_(x86_64|aarch64)\.manylinux_2_17_\1\.whl"
        rf"|tarvix-{re.escape(VERSION)}-cp3\d+-cp3\d+t?-musllinux_1_2_(x86_64|aarch64)\.whl"
        rf"|tarvix-{re.escape(VERSION)}\.tar\.gz"
    )
    assert [path.name for path in DIST.iterdir() if not expected.fullmatch(path.name)] == []


def test_wheel_tag_is_the_oldest_of_its_c_library_and_matches_its_file_name(wheel):
    # The module takes only the C library's oldest symbols (no part of the C++ runtime), so the
    # wheel installs on any Linux of glibc 2.17 or later, or of musl 1.2 or later.
    path, archive, tags, arch, libc, _, _ = wheel
    tag = re.fullmatch(rf"tarvix-{re.escape(VERSION)}-(.*)\.whl", path.name).group(1)
    platforms = PLATFORMS[libc].format(arch=arch)
    assert tag == f"{tags}-{platforms}", tag
    recorded = metadata(archive.read(f"{DIST_INFO}/WHEEL").decode())
    assert sorted(recorded.get_all("Tag")) == sorted(f"{tags}-{platform}" for platform in platforms.split("."))
    assert recorded["Root-Is-Purelib"] == "false"


def test_wheel_holds_the_module_its_stubs_and_its_metadata(wheel):
    _, archive, _, _, _, suffix, _ = wheel
    assert files_of(archive.namelist()) == {
        f"tarvix.{suffix}.so",
        "tarvix.pyi",
        "tarvix-stubs/__init__.pyi",
        *(f"{DIST_INFO}/{name}" for name in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")),
    }
    assert archive.read("tarvix.pyi") == STUB
    assert archive.read("tarvix-stubs/__init__.pyi") == STUB


def test_module_needs_only_the_c_library_and_exports_only_its_initialiser(wheel, tmp_path):
    # The C++ runtime is linked in, its symbols hidden: the module loads beside any libstdc++.
    _, archive, _, _, libc, suffix, machine = wheel
    module = pathlib.Path(archive.extract(f"tarvix.{suffix}.so", tmp_path))
    with module.open("rb") as stream:
        elf = ELFFile(stream)
        assert elf["e_machine"] == machine
        needed = {tag.needed for tag in dynamic_section(elf).iter_tags() if tag.entry.d_tag == "DT_NEEDED"}
        exported = {
            symbol.name
            for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] != "STB_LOCAL"
        }
    assert needed <= C_LIBRARY[libc], needed
    assert exported == {"PyInit_tarvix"}


def project_metadata():
    """(where, METADATA text) of every tarvix wheel and the sdist's PKG-INFO."""
    found = []
    for tags, arch, libc, _, _ in WHEELS:
        for path in wheels_of(tags, arch, libc):
            with zipfile.ZipFile(path) as archive:
                found.append((path.name, archive.read(f"{DIST_INFO}/METADATA").decode()))
    sdist = DIST / f"tarvix-{VERSION}.tar.gz"
    if sdist.exists():
        with tarfile.open(sdist) as archive:
            found.append((sdist.name, archive.extractfile(f"tarvix-{VERSION}/PKG-INFO").read().decode()))
    return found


PROJECT_METADATA = project_metadata()


@pytest.mark.parametrize("text", [text for _, text in PROJECT_METADATA], ids=[name for name, _ in PROJECT_METADATA])
def test_project_metadata(text):
    fields = metadata(text)
    assert fields["Name"] == "tarvix"
    assert fields["Version"] == VERSION
    assert fields["License-Expression"] == "MIT"
    assert fields.get_all("License-File") == ["LICENSE"]
    assert fields.get_all("Requires-Dist") is None  # the wheel alone is all a user installs
    assert fields["Description-Content-Type"] == "text/markdown"
    assert fields.get_payload().strip() == (ROOT / "README.md").read_text().strip()
    classifiers = fields.get_all("Classifier")
    assert set(classifiers) <= KNOWN_CLASSIFIERS, set(classifiers) - KNOWN_CLASSIFIERS
    # Every interpreter a wheel is built for is declared, the free-threaded one included.
    for tags, _, _, _, _ in WHEELS:
        minor = re.match(r"cp3(\d+)", tags).group(1)
        assert f"Programming Language :: Python :: 3.{minor}" in classifiers
        if tags.endswith("t"):
            assert any(c.startswith("Programming Language :: Python :: Free Threading :: ") for c in classifiers)


def test_sdist_holds_exactly_the_tracked_sources_it_needs():
    path = DIST / f"tarvix-{VERSION}.tar.gz"
    assert path.exists(), f"no sdist at {path}"
    try:
        tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "--", *SDIST_SOURCES],
                                 capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"the source tree's files are not known without git: {error}")
    with tarfile.open(path) as archive:
        members = archive.getmembers()
    assert all(member.isfile() for member in members), [m.name for m in members if not m.isfile()]
    assert sorted(member.name for member in members) == sorted(
        f"tarvix-{VERSION}/{name}" for name in [*tracked, "PKG-INFO"]
    )
