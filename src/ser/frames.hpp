// Opening and closing lists, tuples and dicts: the ancestor stack, which finds cycles, and the
// work stack of the containers that are open.
#pragma once

#include <Python.h>

#include "ser/encoder.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {

inline bool fail_cycle(Encoder& encoder) {
  return encoder.error.describe(PyExc_ValueError, PyUnicode_FromString("cycle detected"));
}

// Fails with the cycle error when the container is open already.
[[gnu::always_inline]] inline bool check_not_ancestor(Encoder& encoder, PyObject* container) {
  if (encoder.detects_cycles && encoder.ancestors.contains(container)) return fail_cycle(encoder);
  return true;
}

[[gnu::always_inline]] inline bool enter_container(Encoder& encoder, PyObject* container) {
  if (!check_not_ancestor(encoder, container)) return false;
  if (encoder.detects_cycles && !encoder.ancestors.push(container)) return encoder.error.out_of_memory();
  return true;
}

[[gnu::always_inline]] inline void leave_container(Encoder& encoder) {
  if (!encoder.ancestors.empty()) encoder.ancestors.pop();
}

// Whether a container that holds nothing but plain values (plain.hpp) may be open, so that it
// must be checked against the ancestor stack before it is written. An open container holds the
// item being written, or the one that leads to it, and that item is no plain value: so as long as
// the containers are as they were when they were opened, none that holds only plain values is
// open. With the interpreter lock only Python code run by this encode can have changed them (the
// hook, or the decimal conversion of a large integer, which may run finalizers): before the first
// such call the check is left out. Without the lock another thread may change them at any moment.
[[gnu::always_inline]] inline bool may_be_open(const Encoder& encoder, const PyObject* container) {
  if (!encoder.detects_cycles || (!kFreeThreaded && encoder.python_calls == 0)) return false;
  return encoder.ancestors.contains(container);
}

[[gnu::always_inline]] inline bool push_frame(Encoder& encoder, const ContainerFrame& frame) {
  if (encoder.work_stack.size() >= kMaxNestingDepth) {
    return encoder.error.describe(PyExc_ValueError, PyUnicode_FromString("maximum nesting depth exceeded"));
  }
  if (!encoder.work_stack.push(frame)) return encoder.error.out_of_memory();
  return true;
}

inline ContainerFrame new_frame(const Encoder& encoder, PyObject* container, ContainerFrame::Kind kind,
                                Py_ssize_t length) {
  return ContainerFrame{container, kind, false, 0, {0}, length, length, encoder.python_calls};
}

// Enters a container whose opening bracket is written, and puts its frame on the work stack with
// a reference of its own. The frame starts as `frame` says, so that a container can be opened
// where a first pass over it stopped.
[[gnu::always_inline]] inline EncodeStep push_container(Encoder& encoder, const ContainerFrame& frame) {
  if (!enter_container(encoder, frame.container) || !push_frame(encoder, frame)) return kFailed;
  Py_INCREF(frame.container);
  return kOpened;
}

// A list, tuple or dict: an empty one is written whole (entering and leaving it at once leaves
// only the cycle test); a non-empty one is entered and gets its opening bracket and a frame on
// the work stack.
[[gnu::always_inline]] inline EncodeStep open_container(Encoder& encoder, PyObject* container,
                                                        ContainerFrame::Kind kind, Py_ssize_t length) {
  const bool is_dict = kind >= ContainerFrame::Kind::Dict;
  if (length == 0) {
    if (!check_not_ancestor(encoder, container)) return kFailed;
    return done_if(write_token(encoder, is_dict ? "{}" : "[]", 2));
  }
  if (!write_byte(encoder, is_dict ? '{' : '[')) return kFailed;
  return push_container(encoder, new_frame(encoder, container, kind, length));
}

// What a container gives the driver next: an item to encode (Item; its separator, and a dict
// value's key and colon, are written), with whether the encoder owns a reference to it; the end,
// the container closed (Closed); or a failure, with the encoder's error set.
struct NextItem {
  enum class Status : uint8_t { Item, Closed, Failed };
  Status status;
  bool owned;
  PyObject* object;
};

inline constexpr NextItem kNextFailed{NextItem::Status::Failed, false, nullptr};

inline NextItem fail_out_of_memory(Encoder& encoder) {
  encoder.error.out_of_memory();
  return kNextFailed;
}

// A container opened with its first item to encode handed over already.
[[gnu::always_inline]] inline EncodeStep opened_with(const NextItem& item) {
  if (item.status != NextItem::Status::Item) return kFailed;
  return {EncodeStep::Kind::Opened, item.owned, item.object};
}

// Closes the container on top of the work stack: its closing bracket, its ancestor entry, its
// frame's references and an OrderedDict's order state.
[[gnu::always_inline]] inline NextItem close_container(Encoder& encoder, uint8_t bracket) {
  const size_t depth = encoder.work_stack.size();
  const ContainerFrame& closed = encoder.work_stack.top();
  PyObject* container = closed.container;
  if (closed.kind >= ContainerFrame::Kind::OrderedDict) [[unlikely]] {
    if (closed.kind == ContainerFrame::Kind::OrderedDict) encoder.order_states.pop();
    closed.release_iterator();
  }
  encoder.work_stack.truncate(depth - 1);
  release(encoder, container);
  leave_container(encoder);
  if (!encoder.hooked_values.empty() && encoder.hooked_values.top().depth == depth) [[unlikely]] {
    // This was a hook's result: the hooked value's entry lies below the result's, and goes too.
    leave_container(encoder);
    release(encoder, encoder.hooked_values.pop().value);
  }
  if (!write_byte(encoder, bracket)) return kNextFailed;
  return {NextItem::Status::Closed, false, nullptr};
}

}  // namespace tarvix::ser
