// A small owning reference to a Python object: whatever a failure path abandons is released by
// the destructor, so no function needs a ladder of hand-written decrefs.
#pragma once

#include <Python.h>

#include <utility>

namespace tarvix {

class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyObject* old = std::exchange(object_, other.release());
    Py_XDECREF(old);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a reference the caller owns (a new reference returned by the C API).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* object) { return PyRef(Py_XNewRef(object)); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { Py_CLEAR(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Takes the exception the interpreter has just raised out of its state. An interpreter call that
// reports failure without raising becomes a SystemError, so a failure always carries an exception.
inline PyRef take_raised_exception() {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exception = PyErr_GetRaisedException();
  }
  return PyRef::steal(exception);
}

}  // namespace tarvix
