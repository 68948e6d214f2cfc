// An encode failure: either an exception class with its message (the instance is made when it
// is raised) or an exception taken from the interpreter, raised unchanged.
#pragma once

#include <Python.h>

#include "module/adversary.hpp"
#include "module/ref.hpp"

namespace tarvix::ser {

struct EncodeError {
  PyObject* exception_class = nullptr;  // a built-in class, with `message`
  PyRef message;
  PyRef exception;  // taken from the interpreter

  // Both return false, so a writer can `return error.describe(...)`.
  bool describe(PyObject* cls, PyObject* text) {
    exception_class = cls;
    message = PyRef::steal(text);
    if (!message) return take();  // making the text failed: that failure is reported instead
    return false;
  }
  bool take() {
    exception_class = nullptr;
    exception = take_raised_exception();
    return false;
  }
  bool out_of_memory() {
    PyErr_NoMemory();
    return take();
  }

  // Sets the interpreter's current exception.
  void raise() {
    if (exception) {
      PyErr_SetRaisedException(exception.release());
    } else {
      PyErr_SetObject(exception_class, message.get());
    }
  }
};

// `str()` of a type for an error message; a type whose `str()` fails is reported to the
// unraisable hook and shown by the name of its metatype.
inline PyObject* type_text(PyObject* type) {
  adversary::at(adversary::Point::TypeText, type);
  if (PyObject* text = PyObject_Str(type)) return text;
  PyErr_WriteUnraisable(type);
  PyRef metatype_name = PyRef::steal(PyType_GetName(Py_TYPE(type)));
  if (metatype_name) return PyUnicode_FromFormat("<unprintable %U object>", metatype_name.get());
  PyErr_Clear();
  return PyUnicode_FromString("<unprintable object>");
}

// A ValueError naming a type. `type` may be borrowed from a key: the str() call runs Python code
// that can give the key another class, which can leave the type with no other reference once
// that code returns, so it is held here until its text is made.
[[gnu::cold]] inline bool fail_type_message(EncodeError& error, const char* prefix, PyObject* type) {
  const PyRef held = PyRef::borrow(type);
  PyRef text = PyRef::steal(type_text(held.get()));
  if (!text) return error.take();
  return error.describe(PyExc_ValueError, PyUnicode_FromFormat("%s%U", prefix, text.get()));
}

}  // namespace tarvix::ser
