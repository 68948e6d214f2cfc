// The few interpreter functions the tested units reference, for a runner that links no
// interpreter: memory comes from malloc, and every path that would raise a Python exception
// aborts (the tests never take them).
#include <Python.h>

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void unreachable(const char* what) {
  std::fprintf(stderr, "unexpected interpreter call in a unit test: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" {
void* PyMem_Malloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void* PyMem_Realloc(void* block, size_t size) { return std::realloc(block, size == 0 ? 1 : size); }
void PyMem_Free(void* block) { std::free(block); }
PyObject* PyErr_NoMemory() { unreachable("PyErr_NoMemory"); }
PyObject* PyErr_GetRaisedException() { unreachable("PyErr_GetRaisedException"); }
void PyErr_SetString(PyObject*, const char*) { unreachable("PyErr_SetString"); }
void _Py_Dealloc(PyObject*) { unreachable("_Py_Dealloc"); }
PyObject* PyExc_SystemError = nullptr;
PyObject* PyErr_Occurred() { return nullptr; }
// The interpreter's correctly rounded conversion, as the C library's strtod gives it in the C locale.
double PyOS_string_to_double(const char* text, char** end, PyObject*) { return std::strtod(text, end); }
}
