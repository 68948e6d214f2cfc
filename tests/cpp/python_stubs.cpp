// The few interpreter functions the tested units reference, for a runner that links no
// interpreter: memory comes from malloc, and every path that would raise a Python exception
// aborts (the tests never take them).
#include <Python.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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
// Bytes objects laid out as the interpreter's, in one malloc block; the only objects the units make.
PyObject* PyBytes_FromStringAndSize(const char* bytes, Py_ssize_t size) {
  auto* object = static_cast<PyBytesObject*>(std::malloc(offsetof(PyBytesObject, ob_sval) + size + 1));
  if (object == nullptr) unreachable("PyBytes_FromStringAndSize without memory");
  std::memset(object, 0, offsetof(PyBytesObject, ob_sval));
  Py_SET_REFCNT(object, 1);
  Py_SET_SIZE(object, size);
  if (bytes != nullptr) std::memcpy(object->ob_sval, bytes, size);
  object->ob_sval[size] = 0;
  return reinterpret_cast<PyObject*>(object);
}
int _PyBytes_Resize(PyObject** bytes, Py_ssize_t size) {
  auto* object = static_cast<PyBytesObject*>(std::realloc(*bytes, offsetof(PyBytesObject, ob_sval) + size + 1));
  if (object == nullptr) unreachable("_PyBytes_Resize without memory");
  Py_SET_SIZE(object, size);
  object->ob_sval[size] = 0;
  *bytes = reinterpret_cast<PyObject*>(object);
  return 0;
}
void _Py_Dealloc(PyObject* object) { std::free(object); }
PyObject* PyExc_SystemError = nullptr;
PyObject* PyErr_Occurred() { return nullptr; }
// The interpreter's correctly rounded conversion, as the C library's strtod gives it in the C locale.
double PyOS_string_to_double(const char* text, char** end, PyObject*) { return std::strtod(text, end); }
}
