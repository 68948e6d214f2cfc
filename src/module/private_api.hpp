// The interpreter's private symbols that the decoder uses. They belong to no stable API: a later
// minor version may change a signature or a layout without notice, and a module built against it
// would then corrupt memory instead of failing. So they are declared, and the built module
// references them at all, only on the minor versions whose internal headers were compared with
// the use made of them here: the declaration of _PyDict_FromItems in pycore_dict.h, and the
// layout of _Py_HashSecret_t in pycore_pyhash.h (SipHash's k0 and k1 as its first 16 bytes).
// Checked: 3.14 (regular and free-threaded builds) and 3.15. Elsewhere the public path is compiled
// in. A version joins only once its headers have been compared, and tests/test_build.py's table
// with it.
#pragma once

#include <Python.h>

#define TARVIX_PRIVATE_API_CHECKED (PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x03100000)

#if TARVIX_PRIVATE_API_CHECKED
// Looked up weakly, so that an interpreter that does not export them leaves them null.
extern "C" [[gnu::weak]] PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset,
                                                     PyObject* const* values, Py_ssize_t values_offset,
                                                     Py_ssize_t length);
extern "C" [[gnu::weak]] const unsigned char _Py_HashSecret[];
#endif

namespace tarvix::private_api {

using DictFromItems = PyObject* (*)(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                                    Py_ssize_t values_offset, Py_ssize_t length);

// The interpreter's constructor of a dict from keys and values, sized for them at once and with
// the compact layout for string keys that inserting into PyDict_New() would reach only after
// growing step by step; null where it is not to be used.
inline DictFromItems dict_from_items() {
#if TARVIX_PRIVATE_API_CHECKED
  return _PyDict_FromItems;
#else
  return nullptr;
#endif
}

// The interpreter's hash secret, whose first 16 bytes are SipHash's key; null where it is not to
// be used.
inline const unsigned char* hash_secret() {
#if TARVIX_PRIVATE_API_CHECKED
  return _Py_HashSecret;
#else
  return nullptr;
#endif
}

}  // namespace tarvix::private_api
