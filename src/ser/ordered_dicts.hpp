// OrderedDicts: written in their own order, which their table need not hold: as a dict when the
// two orders are the same, through the OrderedDict type's own iterator otherwise, whatever a
// subclass overrides.
#pragma once

#include <Python.h>

#include "module/adversary.hpp"
#include "module/private_api.hpp"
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

// The next value of an OrderedDict read through its iterator, its key written. Each step may run
// Python code: finding the key and its value hashes and compares keys.
inline NextItem next_iterated_value(Encoder& encoder, ContainerFrame& frame) {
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

// A key whose hash and comparisons with keys of these same types run no Python code: looking it up
// in a dict of such keys is unseen, and may be left out.
[[gnu::always_inline]] inline bool hashed_without_python(PyObject* key) {
  PyTypeObject* type = Py_TYPE(key);
  return type == &PyUnicode_Type || type == &PyLong_Type || key == Py_True || key == Py_False || key == Py_None ||
         type == &PyFloat_Type;
}

// Under the OrderedDict's lock: the state of its order when that is its table's order, each key
// of a type hashed_without_python; 0 otherwise. Its table is then read as a dict's, which writes
// what its iterator and the lookups of each value would, without them: an OrderedDict keeps its
// table's order unless move_to_end was called (or the dict type's own methods changed it behind
// its back), and reading its table checks that its order has not changed since
// (Encoder::order_states).
// Where its keys could run Python code as they are hashed, the iterator's calls of it are kept.
inline size_t table_order_state(PyObject* dict) {
#if TARVIX_ORDERED_DICT_LAYOUT_CHECKED
  const auto* head = reinterpret_cast<const private_api::OrderedDictHead*>(dict);
  const private_api::OrderedDictNode* node = head->first;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (private_api::dict_next(dict, &position, &key, &value)) {
    if (node == nullptr || node->key != key || !hashed_without_python(key)) return 0;
    node = node->next;
  }
  return node == nullptr ? head->state : 0;
#else
  (void)dict;
  return 0;
#endif
}

// How an OrderedDict (or an instance of a subclass) is to be read, whatever a subclass overrides:
// as its table, whose order is its own (order_state), or through the OrderedDict type's own
// iterator (owned). Both are found, and the size that the frame compares with read, under the
// OrderedDict's lock: the order's nodes are read, and the iterator's constructor reads the first
// node and takes its key without it, which another thread may free meanwhile.
struct OrderedDictStart {
  Py_ssize_t length;
  size_t order_state;
  PyObject* iterator;
};

inline OrderedDictStart start_ordered_dict(PyObject* dict) {
  OrderedDictStart start{0, 0, nullptr};
  Py_BEGIN_CRITICAL_SECTION(dict);
  start.length = PyDict_GET_SIZE(dict);
  if (start.length != 0) {
    start.order_state = table_order_state(dict);
    if (start.order_state == 0) start.iterator = PyODict_Type.tp_iter(dict);
  }
  Py_END_CRITICAL_SECTION();
  adversary::section_ended(dict);
  return start;
}

// An OrderedDict read through its iterator, not empty; the iterator (owned, null if it could not
// be made) goes to its frame.
inline EncodeStep open_iterated_dict(Encoder& encoder, PyObject* dict, const OrderedDictStart& start) {
  if (start.iterator == nullptr) return encoder.error.take(), kFailed;
  ContainerFrame frame = new_frame(encoder, dict, ContainerFrame::Kind::IteratedDict, start.length);
  frame.order = start.iterator;
  if (!write_byte(encoder, '{')) {
    Py_DECREF(frame.order);
    return kFailed;
  }
  const EncodeStep step = push_container(encoder, frame);
  if (step.kind == EncodeStep::Kind::Failed) Py_DECREF(frame.order);
  return step;
}

// An OrderedDict's step. Read as a dict, its order is checked along with its size before its
// table is read, on the regular build (the free-threaded build's reads check it under the
// OrderedDict's lock).
[[gnu::noinline]] inline NextItem next_ordered_value(Encoder& encoder, ContainerFrame& frame) {
  if (frame.kind == ContainerFrame::Kind::IteratedDict) return next_iterated_value(encoder, frame);
  if constexpr (!kFreeThreaded) {
    if (PyDict_GET_SIZE(frame.container) != frame.length) return fail_dict_changed(encoder, DictRead::ChangedSize);
    if (private_api::order_state(frame.container) != encoder.order_states.top()) {
      return fail_dict_changed(encoder, DictRead::KeysChanged);
    }
  }
  return next_dict_value(encoder, frame);
}

// The next value of a dict of any kind, the entries before it written; or the dict closed.
[[gnu::always_inline]] inline NextItem next_mapping_value(Encoder& encoder, ContainerFrame& frame) {
  if (frame.kind == ContainerFrame::Kind::Dict) [[likely]] return next_dict_value(encoder, frame);
  return next_ordered_value(encoder, frame);
}

}  // namespace tarvix::ser
