// The adversary build's points (see adversary.hpp); empty in every other build.
#include "module/adversary.hpp"

#ifdef TARVIX_ADVERSARY

#include <atomic>

namespace tarvix::adversary {
namespace {

constexpr const char* kPointNames[kPointCount] = {"hook",       "release",     "int text",  "order next",
                                                  "key lookup", "section end", "type text", "dict made"};

// The installed callable (owned), or null. Installed by the tests before they encode, from one
// thread; read by every thread that encodes or decodes.
std::atomic<PyObject*> installed{nullptr};
PyObject* point_names[kPointCount] = {};

// The adversary's own code runs no point of its own: a release of its result, or an encode that
// it makes, would otherwise call it again from inside itself.
thread_local bool visiting = false;

// The reference is dropped with the interpreter's own function, which passes no point.
void drop(PyObject* object) { Py_DecRef(object); }

}  // namespace

bool visit(Point point, PyObject* subject, bool may_fail) {
  PyObject* adversary = installed.load(std::memory_order_acquire);
  if (adversary == nullptr || visiting) return true;
  PyObject* name = point_names[static_cast<int>(point)];
  // The code that the point stands for runs with whatever exception is pending kept aside, as a
  // finalizer does.
  PyObject* pending = PyErr_GetRaisedException();
  visiting = true;
  Py_IncRef(adversary);
  PyObject* arguments[2] = {name, subject != nullptr ? subject : Py_None};
  PyObject* result = PyObject_Vectorcall(adversary, arguments, 2, nullptr);
  visiting = false;
  if (result != nullptr) {
    drop(result);
  } else if (may_fail && pending == nullptr) {
    drop(adversary);
    return false;
  } else {
    PyErr_WriteUnraisable(adversary);
  }
  drop(adversary);
  PyErr_SetRaisedException(pending);
  return true;
}

void release(PyObject* object) {
  if (Py_REFCNT(object) == 1) {
    PyTypeObject* type = Py_TYPE(object);
    const bool runs_no_code =
        type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        type == &PyBytes_Type || object == Py_None || (type == &PyList_Type && PyList_GET_SIZE(object) == 0) ||
        (type == &PyTuple_Type && PyTuple_GET_SIZE(object) == 0) ||
        (type == &PyDict_Type && PyDict_GET_SIZE(object) == 0);
    if (!runs_no_code) at(Point::Release, object);
  }
  drop(object);
}

PyObject* install(PyObject*, PyObject* adversary) {
  if (point_names[0] == nullptr) {
    for (int i = 0; i < kPointCount; ++i) {
      point_names[i] = PyUnicode_InternFromString(kPointNames[i]);
      if (point_names[i] == nullptr) return nullptr;
    }
  }
  PyObject* replacement = adversary == Py_None ? nullptr : adversary;
  if (replacement != nullptr) Py_IncRef(replacement);
  PyObject* old = installed.exchange(replacement, std::memory_order_acq_rel);
  if (old != nullptr) drop(old);
  Py_RETURN_NONE;
}

}  // namespace tarvix::adversary

#endif
