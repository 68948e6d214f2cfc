// An encode failure: either an exception class with its message (the instance is made when it
// is raised) or an exception taken from the interpreter, raised unchanged.
#pragma once

#include <Python.h>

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

}  // namespace tarvix::ser
