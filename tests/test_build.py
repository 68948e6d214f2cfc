"""What the built module carries: the interpreter's private symbols it references and the byte
scanner kernel compiled in, read from its own shared object.

`python tests/test_build.py kernel` prints the kernel's name, for scripts reporting it."""

import pathlib
import platform
import re
import struct
import sys

# The private symbols the module may reference, by minor version: only where the interpreter's
# internal headers were compared with their use (src/module/private_api.hpp). Any other version
# must build the public path and reference neither.
PRIVATE_SYMBOLS = {
    (3, 14): {"_PyDict_FromItems", "_Py_HashSecret"},
    (3, 15): {"_PyDict_FromItems", "_Py_HashSecret"},
}

# `_Py` names that the public headers' macros and inline functions reference (Py_DECREF, Py_None,
# Py_True...): any extension built with those headers references them, so they are no private use
# of the module's own.
PUBLIC_HEADER_SYMBOLS = {
    "_Py_Dealloc",
    "_Py_NoneStruct",
    "_Py_TrueStruct",
    "_Py_FalseStruct",
    # The free-threaded build's Py_DECREF.
    "_Py_DecRefShared",
    "_Py_MergeZeroLocalRefcount",
    # Declared by the public headers and documented with the bytes object: the encoder grows its
    # result in place with it.
    "_PyBytes_Resize",
}

KERNEL_BY_MACHINE = {"x86_64": "sse2", "amd64": "sse2", "aarch64": "neon", "arm64": "neon"}

MARKER = re.compile(rb"tarvix byte scanner: ([a-z0-9]*)\0")

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_WEAK = 2


def dynamic_symbols(data):
    """{name: (binding, defined)} of an ELF file's dynamic symbol table, read by the file's own
    class (32 or 64 bits) and byte order, whatever the machine running this."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    is_64 = {1: False, 2: True}[data[4]]
    order = {1: "<", 2: ">"}[data[5]]
    header = struct.Struct(order + ("HHIQQQIHHHHHH" if is_64 else "HHIIIIIHHHHHH"))
    section = struct.Struct(order + ("IIQQQQIIQQ" if is_64 else "IIIIIIIIII"))
    _, _, _, _, _, shoff, _, _, _, _, shentsize, shnum, _ = header.unpack_from(data, 16)

    def section_at(index):
        fields = section.unpack_from(data, shoff + index * shentsize)
        # type, offset, size, link
        return fields[1], fields[4], fields[5], fields[6]

    sections = [section_at(i) for i in range(shnum)]
    (_, symbols_offset, symbols_size, strings_index), = [s for s in sections if s[0] == SHT_DYNSYM]
    _, strings_offset, strings_size, _ = sections[strings_index]
    strings = data[strings_offset:strings_offset + strings_size]

    symbol = struct.Struct(order + ("IBBHQQ" if is_64 else "IIIBBH"))
    symbols = {}
    for offset in range(symbols_offset, symbols_offset + symbols_size, symbol.size):
        fields = symbol.unpack_from(data, offset)
        name_offset, info, shndx = (fields[0], fields[1], fields[3]) if is_64 else (fields[0], fields[3], fields[5])
        name = strings[name_offset:strings.index(b"\0", name_offset)].decode()
        if name:
            symbols[name] = (info >> 4, shndx != SHN_UNDEF)
    return symbols


def module_bytes():
    import tarvix

    return pathlib.Path(tarvix.__file__).read_bytes()


def compiled_kernel():
    """The byte scanner kernel named by the module's marker."""
    # A build with debug information carries the marker's text a second time, in the debugger's
    # description of the constant; every copy must name the same kernel.
    names = set(MARKER.findall(module_bytes()))
    assert len(names) == 1, f"expected one byte scanner named, found {names}"
    return names.pop().decode()


def test_symbol_table_is_read():
    # Without this, a reader that found nothing would pass the test below on unchecked versions.
    symbols = dynamic_symbols(module_bytes())
    assert symbols["PyInit_tarvix"][1]
    assert not symbols["PyList_New"][1]


def test_private_symbols_are_referenced_weakly_and_only_on_checked_versions():
    undefined = {name: binding for name, (binding, defined) in dynamic_symbols(module_bytes()).items() if not defined}
    private = {name: binding for name, binding in undefined.items()
               if name.startswith("_Py") and name not in PUBLIC_HEADER_SYMBOLS}
    # Weak, so that the module still loads where the interpreter stops exporting one.
    expected = {name: STB_WEAK for name in PRIVATE_SYMBOLS.get(sys.version_info[:2], ())}
    assert private == expected


def test_byte_scanner_kernel_is_the_machines_own():
    assert compiled_kernel() == KERNEL_BY_MACHINE.get(platform.machine().lower(), "swar")


if __name__ == "__main__":
    if sys.argv[1:] != ["kernel"]:
        sys.exit(f"usage: {sys.argv[0]} kernel")
    print(compiled_kernel())
