#include "ser/encoder.hpp"

#include "module/adversary.hpp"
#include "module/entries.hpp"
#include "ser/dicts.hpp"
#include "ser/encode_error.hpp"
#include "ser/frames.hpp"
#include "ser/number.hpp"
#include "ser/ordered_dicts.hpp"
#include "ser/sequences.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {
namespace {

// ---- Containers ------------------------------------------------------------------------------

// An exact list, tuple or dict, or an OrderedDict read as a dict. One of at most kFlatPassLimit
// items is written in one pass, unless it is open already (emptied or refilled since, which the
// general way reports as a cycle) or at the depth limit (which the general way refuses).
[[gnu::always_inline]] inline EncodeStep open_exact(Encoder& encoder, PyObject* container, ContainerFrame::Kind kind,
                                                    Py_ssize_t length) {
  if (length == 0 || length > kFlatPassLimit || encoder.work_stack.size() >= kMaxNestingDepth ||
      may_be_open(encoder, container)) {
    return open_container(encoder, container, kind, length);
  }
  if (kind >= ContainerFrame::Kind::Dict) return write_flat_dict(encoder, container, length, kind);
  return write_flat_sequence(encoder, container, kind, length);
}

// An OrderedDict read as a dict has its order's state on top of the encoder's while it is open or
// being opened.
[[gnu::noinline]] EncodeStep open_ordered_dict(Encoder& encoder, PyObject* dict) {
  const OrderedDictStart start = start_ordered_dict(dict);
  if (start.length == 0) return open_container(encoder, dict, ContainerFrame::Kind::Dict, 0);
  if (start.order_state == 0) return open_iterated_dict(encoder, dict, start);
  if (!encoder.order_states.push(start.order_state)) return encoder.error.out_of_memory(), kFailed;
  const EncodeStep step = open_exact(encoder, dict, ContainerFrame::Kind::OrderedDict, start.length);
  if (step.kind != EncodeStep::Kind::Opened) encoder.order_states.pop();
  return step;
}

// ---- Dispatch --------------------------------------------------------------------------------

// A fragment that holds no bytes: one made without the constructor (after Python code replaced
// the type's __new__), or one the cycle collector has cleared.
[[gnu::cold]] bool fail_empty_fragment(Encoder& encoder) {
  return encoder.error.describe(PyExc_TypeError, PyUnicode_FromString("fragment holds no bytes"));
}

// How a value other than None, True and False is written, by type flags, tested in this order. A
// type cannot derive from both float and list, tuple or dict, so testing the container flags
// before the float subtype test (which walks the type's bases) changes no outcome.
[[gnu::noinline]] EncodeStep encode_value_by_flags(Encoder& encoder, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  const unsigned long flags = type_flags(type);
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return done_if(write_string(encoder, value));
  if (flags & Py_TPFLAGS_LONG_SUBCLASS) return done_if(write_json_int(encoder.output, value, encoder.error, encoder.python_calls));
  if (type == &PyFloat_Type) return done_if(write_json_float(encoder.output, PyFloat_AS_DOUBLE(value), encoder.error));
  if (flags & Py_TPFLAGS_LIST_SUBCLASS) {
    return open_container(encoder, value, ContainerFrame::Kind::List, PyList_GET_SIZE(value));
  }
  if (flags & Py_TPFLAGS_TUPLE_SUBCLASS) {
    return open_container(encoder, value, ContainerFrame::Kind::Tuple, PyTuple_GET_SIZE(value));
  }
  if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
    if (PyODict_Check(value)) return open_ordered_dict(encoder, value);
    return open_container(encoder, value, ContainerFrame::Kind::Dict, PyDict_GET_SIZE(value));
  }
  if (PyType_IsSubtype(type, &PyFloat_Type)) {
    return done_if(write_json_float(encoder.output, PyFloat_AS_DOUBLE(value), encoder.error));
  }
  PyTypeObject* fragment = fragment_type();
  if (type == fragment || PyType_IsSubtype(type, fragment)) {
    PyObject* bytes = fragment_bytes(value);
    if (bytes == nullptr) [[unlikely]] return fail_empty_fragment(encoder), kFailed;
    return done_if(write_token(encoder, PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))));
  }
  return {EncodeStep::Kind::Unsupported, true, Py_NewRef(reinterpret_cast<PyObject*>(type))};
}

// The keywords and the common exact types first (no other row of the dispatch can match them),
// then the rest of the dispatch in its order.
[[gnu::always_inline]] inline EncodeStep encode_value(Encoder& encoder, PyObject* value) {
  if (value == Py_None) return done_if(write_token(encoder, "null", 4));
  if (value == Py_True) return done_if(write_token(encoder, "true", 4));
  if (value == Py_False) return done_if(write_token(encoder, "false", 5));
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return done_if(write_string(encoder, value));
  if (type == &PyLong_Type) return done_if(write_json_int(encoder.output, value, encoder.error, encoder.python_calls));
  if (type == &PyFloat_Type) return done_if(write_json_float(encoder.output, PyFloat_AS_DOUBLE(value), encoder.error));
  if (type == &PyDict_Type) return open_exact(encoder, value, ContainerFrame::Kind::Dict, PyDict_GET_SIZE(value));
  if (type == &PyList_Type) return open_exact(encoder, value, ContainerFrame::Kind::List, PyList_GET_SIZE(value));
  if (type == &PyTuple_Type) return open_exact(encoder, value, ContainerFrame::Kind::Tuple, PyTuple_GET_SIZE(value));
  return encode_value_by_flags(encoder, value);
}

EncodeStep fail_unsupported(Encoder& encoder, PyObject* type) {
  fail_type_message(encoder.error, "cannot serialize type as JSON: ", type);
  Py_DECREF(type);
  return kFailed;
}

// A value without a JSON form goes to the hook once; the hook's result is written in its place
// and never hooked again.
[[gnu::noinline]] EncodeStep encode_with_hook(Encoder& encoder, PyObject* value, PyObject* unsupported_type) {
  PyRef type = PyRef::steal(unsupported_type);
  if (encoder.hook == nullptr) return fail_unsupported(encoder, type.release());
  // While the hook works on the value it counts as an open container. The hooked value is owned
  // by the encoder from here on, whatever the hook does to the container it came from: for the
  // call and its result's dispatch, and, when the result opens a container, for as long as the
  // value stays on the ancestor stack (see Encoder::hooked_values).
  if (!enter_container(encoder, value)) return kFailed;
  PyRef held = PyRef::borrow(value);
  ++encoder.python_calls;
  PyObject* arguments[2] = {nullptr, value};
  PyObject* result = PyObject_Vectorcall(encoder.hook, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result != nullptr && !adversary::allows(adversary::Point::Hook, result)) Py_CLEAR(result);
  if (result == nullptr) return encoder.error.take(), kFailed;
  EncodeStep replaced = encode_value(encoder, result);
  release_keeping_item(encoder, result, replaced);
  if (replaced.kind == EncodeStep::Kind::Opened && encoder.detects_cycles) {
    // The result is open, its entry above the hooked value's: both stay ancestors until the
    // result is closed (close_container), so that neither can be written inside it.
    if (!encoder.hooked_values.push({held.get(), encoder.work_stack.size()})) {
      if (replaced.owned) Py_DECREF(replaced.object);
      return encoder.error.out_of_memory(), kFailed;
    }
    (void)held.release();
    return replaced;
  }
  leave_container(encoder);
  // The hooked value's last reference may be this one, when the hook took it out of its
  // container: its finalizer may then empty the result that is open.
  release_keeping_item(encoder, held.release(), replaced);
  if (replaced.kind == EncodeStep::Kind::Unsupported) return fail_unsupported(encoder, replaced.object);
  return replaced;
}

[[gnu::always_inline]] inline EncodeStep encode_or_hook(Encoder& encoder, PyObject* value) {
  const EncodeStep step = encode_value(encoder, value);
  if (step.kind != EncodeStep::Kind::Unsupported) [[likely]] return step;
  return encode_with_hook(encoder, value, step.object);
}

// An item that a container handed over is not a plain value: most often a container.
[[gnu::always_inline]] inline EncodeStep encode_item(Encoder& encoder, PyObject* item) {
  PyTypeObject* type = Py_TYPE(item);
  if (type == &PyDict_Type) return open_exact(encoder, item, ContainerFrame::Kind::Dict, PyDict_GET_SIZE(item));
  if (type == &PyList_Type) return open_exact(encoder, item, ContainerFrame::Kind::List, PyList_GET_SIZE(item));
  return encode_or_hook(encoder, item);
}

}  // namespace

size_t guess_output_length(const void* writer, size_t written) {
  // The share of the value written: the items done in each open container, each level weighed by
  // the share of its parent that one item of the parent is. An item read ahead is not done, nor is
  // the one being written (its own items count at the next level).
  const Encoder& encoder = *static_cast<const Encoder*>(writer);
  double share = 0, weight = 1;
  for (size_t depth = 0; depth < encoder.work_stack.size() && weight > 1e-9; ++depth) {
    const ContainerFrame& frame = encoder.work_stack[depth];
    if (frame.length <= 0) break;
    const Py_ssize_t read = frame.kind >= ContainerFrame::Kind::Dict ? frame.length - frame.items_left : frame.next;
    const Py_ssize_t done = read - static_cast<Py_ssize_t>(frame.read_ahead) - 1;
    weight /= static_cast<double>(frame.length);
    if (done > 0) share += weight * static_cast<double>(done < frame.length ? done : frame.length);
  }
  // Too little done to tell.
  if (share < 0.01) return 0;
  const double guess = static_cast<double>(written) / share;
  return guess < static_cast<double>(PY_SSIZE_T_MAX) ? static_cast<size_t>(guess) : static_cast<size_t>(PY_SSIZE_T_MAX);
}

bool run_encoder(Encoder& encoder, PyObject* value) {
  EncodeStep step = encode_or_hook(encoder, value);
  for (;;) {
    NextItem next;
    if (step.kind == EncodeStep::Kind::Opened && step.object != nullptr) {
      // A container opened with its first item to encode known already.
      next = {NextItem::Status::Item, step.owned, step.object};
    } else if (step.kind == EncodeStep::Kind::Failed) {
      return false;
    } else if (encoder.work_stack.empty()) {
      return true;
    } else {
      ContainerFrame& frame = encoder.work_stack.top();
      next = frame.kind >= ContainerFrame::Kind::Dict ? next_mapping_value(encoder, frame) : next_sequence_item(encoder, frame);
    }
    if (next.status == NextItem::Status::Item) {
      step = encode_item(encoder, next.object);
      if (next.owned) release_keeping_item(encoder, next.object, step);
    } else {
      step = next.status == NextItem::Status::Closed ? kDone : kFailed;
    }
  }
}

}  // namespace tarvix::ser
