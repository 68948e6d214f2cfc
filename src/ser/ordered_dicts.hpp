// OrderedDicts: written in their own order, which their table need not hold, through the
// OrderedDict type's own iterator, whatever a subclass overrides.
#pragma once

#include <Python.h>

#include "module/adversary.hpp"
#include "ser/dicts.hpp"
#include "ser/encode_error.hpp"
#include "ser/encoder.hpp"
#include "ser/frames.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {

// Whether the exception an OrderedDict's iterator failed with is its own report of a change to
// the OrderedDict: exactly a RuntimeError with one of its two texts. Finding the next key hashes
// and compares keys, whose own exceptions (a KeyError or a RuntimeError subclass among them) pass
// through unchanged.
[[gnu::cold]] inline bool is_order_change_report(PyObject* exception) {
  if (!Py_IS_TYPE(exception, reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))) return false;
  PyObject* arguments = reinterpret_cast<PyBaseExceptionObject*>(exception)->args;
  if (arguments == nullptr || !PyTuple_CheckExact(arguments) || PyTuple_GET_SIZE(arguments) != 1) return false;
  PyObject* text = PyTuple_GET_ITEM(arguments, 0);
  return PyUnicode_CheckExact(text) && (PyUnicode_EqualToUTF8(text, "OrderedDict mutated during iteration") ||
                                        PyUnicode_EqualToUTF8(text, "OrderedDict changed size during iteration"));
}

// An OrderedDict's iterator that failed: its report of a change becomes the dict's, any other
// exception is the encoder's error as it is.
[[gnu::cold]] inline NextItem fail_order_step(Encoder& encoder) {
  encoder.error.take();
  if (!is_order_change_report(encoder.error.exception.get())) return kNextFailed;
  encoder.error.exception.reset();
  return fail_dict_changed(encoder, DictRead::KeysChanged);
}

// An OrderedDict's next value, its key written. Each step may run Python code: finding the key
// and its value hashes and compares keys.
[[gnu::noinline]] inline NextItem next_ordered_value(Encoder& encoder, ContainerFrame& frame) {
  ++encoder.python_calls;
  if (PyDict_GET_SIZE(frame.container) != frame.length) return fail_dict_changed(encoder, DictRead::ChangedSize);
  if (frame.items_left == -1) return fail_dict_changed(encoder, DictRead::KeysChanged);
  PyObject* key = adversary::allows(adversary::Point::OrderNext, frame.container)
                      ? Py_TYPE(frame.order)->tp_iternext(frame.order)
                      : nullptr;
  if (key == nullptr) {
    if (!PyErr_Occurred()) return close_container(encoder, '}');
    return fail_order_step(encoder);
  }
  PyObject* value;
  const int found =
      adversary::allows(adversary::Point::KeyLookup, key) ? PyDict_GetItemRef(frame.container, key, &value) : -1;
  if (found <= 0) {
    release(encoder, key);
    if (found < 0) return encoder.error.take(), kNextFailed;
    return fail_dict_changed(encoder, DictRead::KeysChanged);
  }
  const bool first = frame.items_left == frame.length;
  --frame.items_left;
  return hand_over_entry(encoder, {key, value, first, false}, true);
}

// An OrderedDict (or an instance of a subclass), read in its own order through the OrderedDict
// type's own iterator, whatever a subclass overrides. The iterator is made, and the size that it
// and the frame compare with read, under the OrderedDict's lock: the iterator's constructor reads
// the first node and takes its key without it, which another thread may free meanwhile.
inline EncodeStep open_ordered_dict(Encoder& encoder, PyObject* dict) {
  Py_ssize_t length;
  PyObject* order = nullptr;
  Py_BEGIN_CRITICAL_SECTION(dict);
  length = PyDict_GET_SIZE(dict);
  if (length != 0) order = PyODict_Type.tp_iter(dict);
  Py_END_CRITICAL_SECTION();
  adversary::section_ended(dict);
  if (length == 0) return open_container(encoder, dict, ContainerFrame::Kind::Dict, 0);
  if (order == nullptr) return encoder.error.take(), kFailed;
  ContainerFrame frame = new_frame(encoder, dict, ContainerFrame::Kind::OrderedDict, length);
  frame.order = order;
  if (!write_byte(encoder, '{')) {
    Py_DECREF(frame.order);
    return kFailed;
  }
  const EncodeStep step = push_container(encoder, frame);
  if (step.kind == EncodeStep::Kind::Failed) Py_DECREF(frame.order);
  return step;
}

// The next value of a dict of either kind, the entries before it written; or the dict closed.
[[gnu::always_inline]] inline NextItem next_mapping_value(Encoder& encoder, ContainerFrame& frame) {
  if (frame.kind == ContainerFrame::Kind::OrderedDict) return next_ordered_value(encoder, frame);
  return next_dict_value(encoder, frame);
}

}  // namespace tarvix::ser
