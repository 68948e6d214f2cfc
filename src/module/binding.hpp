// The argument binding shared by `loads`, `dumps` and the `Fragment` constructor, and the texts
// of the errors raised when one argument has the wrong type.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarvix {

struct SignatureSpec {
  const char* function_name;
  const char* class_name;  // null for module functions
  const char* const* parameter_names;
  size_t parameter_count;
  size_t positional_only_count;
  size_t required_count;
};

inline constexpr size_t kMaxParameters = 3;

// Fills `slots` (one per parameter, null when not given, borrowed otherwise) from a vector call,
// or raises the interpreter's TypeError for a call that does not fit and returns false.
bool bind_arguments(const SignatureSpec& spec, PyObject* const* positional, Py_ssize_t count,
                    PyObject* keyword_names, PyObject** slots);
// The same for a call that passes a tuple of positional arguments and a dict of keywords.
bool bind_arguments(const SignatureSpec& spec, PyObject* positional, PyObject* keywords, PyObject** slots);

// The TypeError "'{source}' object cannot be cast as '{target}'" (a new reference, not raised).
PyObject* cast_error(PyObject* object, PyTypeObject* target);
// Takes over `exception`; an exception of class exactly TypeError is replaced by one whose
// message names the argument, anything else is returned as it is.
PyObject* wrap_argument_error(const char* name, PyObject* exception);
// Raises wrap_argument_error(name, cast_error(object, target)); returns false for the caller.
bool raise_cast_error(const char* name, PyObject* object, PyTypeObject* target);

// The hook arguments: absent or None mean no hook (null), otherwise a plain function.
bool convert_hook_argument(PyObject* object, PyObject** hook);
// `True` or `False`, or a NumPy boolean scalar through its truth slot; absent means true.
bool convert_bool_argument(PyObject* object, const char* name, bool* value);

}  // namespace tarvix
