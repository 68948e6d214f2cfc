// The module's public callables, registered by the module body.
#pragma once

#include <Python.h>

namespace tarvix {

PyObject* loads(PyObject* module, PyObject* const* arguments, Py_ssize_t count, PyObject* keyword_names);
PyObject* dumps(PyObject* module, PyObject* const* arguments, Py_ssize_t count, PyObject* keyword_names);

// The Fragment type, created on first use and kept for the life of the process; null with an
// exception set when creation fails.
PyTypeObject* fragment_type();
// The bytes object a fragment holds (borrowed), or null for one that holds none.
PyObject* fragment_bytes(PyObject* fragment);

}  // namespace tarvix
