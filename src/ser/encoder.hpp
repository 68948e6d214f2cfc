// The encoder: one Python value into compact JSON bytes, with an explicit work stack of open
// containers instead of recursion.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "module/memory.hpp"
#include "ser/ancestors.hpp"
#include "ser/encode_error.hpp"
#include "ser/output_buffer.hpp"

namespace tarvix::ser {

// Deeper nesting than this ends the encode with ValueError "maximum nesting depth exceeded". It
// is far beyond real documents and stops a value that contains itself (with check_circular
// false), or a hook that keeps wrapping values in new containers, long before memory runs out.
inline constexpr size_t kMaxNestingDepth = 1'000'000;

// One open list, tuple or dict; the frame owns a reference to the container.
struct ContainerFrame {
  // An OrderedDict whose order is its table's is read as a Dict, its order checked at each read
  // (Encoder::order_states); any other (IteratedDict) through the OrderedDict type's iterator.
  enum class Kind : uint8_t { List, Tuple, Dict, OrderedDict, IteratedDict };
  PyObject* container;
  Kind kind;
  // Free-threaded build: the reads of the container have reached its end. Only worth believing
  // while no Python code of this encode has run since (python_calls_seen).
  bool ended;
  // Free-threaded build: how many of the container's items (or entries) were read ahead and wait,
  // owned, on top of Encoder::read_ahead.
  uint32_t read_ahead;
  // List and tuple: the index of the next item to read and the length when the container was
  // opened. Dict: the PyDict_Next position, the size when opened and the number of entries still
  // due, as an OrderedDict's. IteratedDict: in place of a position, an iterator over its keys in
  // its order (owned).
  union {
    Py_ssize_t next;
    PyObject* order;
  };
  Py_ssize_t length;
  Py_ssize_t items_left;
  // The encoder's count of calls that may run Python code when the dict was opened (with the
  // interpreter lock), or when the container was last read (without it).
  uint64_t python_calls_seen;

  // What the frame owns besides its reference to the container.
  void release_iterator() const {
    if (kind == Kind::IteratedDict) Py_DECREF(order);
  }
};

// A list item (with no value) or a dict entry read ahead of its turn, both references owned, and
// the position it was read from, to read it again from there when it is given up.
struct ReadAhead {
  PyObject* item_or_key;
  PyObject* value;
  Py_ssize_t position;
};

struct Encoder;

// The output's final length, guessed from how much of the value is written; see OutputBuffer.
size_t guess_output_length(const void* encoder, size_t written);

struct Encoder {
  explicit Encoder(PyObject* hook_function, bool check_circular)
      : hook(hook_function), detects_cycles(check_circular) {
    output.set_length_guess(&guess_output_length, this);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // A failed encode leaves frames on the work stack, with the items read ahead for them (or for a
  // container that could not be opened) and the hooked values held for them; their references
  // are released here.
  ~Encoder() {
    for (const ContainerFrame& frame : work_stack) {
      Py_DECREF(frame.container);
      frame.release_iterator();
    }
    for (const ReadAhead& waiting : read_ahead) {
      Py_DECREF(waiting.item_or_key);
      Py_XDECREF(waiting.value);
    }
    for (const HeldValue& held : hooked_values) Py_DECREF(held.value);
  }

  OutputBuffer output;
  // Identities of the open containers (and of a value while the hook works on it); compared by
  // address only, no references held.
  AncestorStack ancestors;
  GrowableArray<ContainerFrame, 4> work_stack;
  // A value handed to the hook whose result opened a container stays on the ancestor stack, below
  // the result, until that container is closed, so the encoder holds it that long: were it freed,
  // a new object at its address would pass for an ancestor. `depth` is the work stack's size with
  // the result's frame on it.
  struct HeldValue {
    PyObject* value;  // owned
    size_t depth;
  };
  GrowableArray<HeldValue, 4> hooked_values;
  // Free-threaded build: items and entries read ahead, the next one to write on top. Each frame's
  // items lie above those of the frames below it, since a container is only resumed once the
  // containers opened inside it are closed, with nothing of theirs left waiting.
  GrowableArray<ReadAhead, 64> read_ahead;
  // The state of the order of each OrderedDict read as a dict (Kind::OrderedDict) that is open or
  // being opened, the innermost on top, when its order was seen to be its table's. Each read of
  // its table checks that its order has not changed since, which alone could part the two.
  GrowableArray<size_t, 4> order_states;
  PyObject* const hook;  // borrowed; null without a hook
  const bool detects_cycles;
  // Calls so far that may run Python code, the only way this thread can change a container while
  // it is being written: the hook, the decimal conversion of an integer of more than 60 digits (the
  // interpreter checks for signals as it goes, which also runs a due garbage collection, and so
  // finalizers), and the release of a last reference (a finalizer; see release).
  uint64_t python_calls = 0;
  EncodeError error;
};

// Encodes `value` (borrowed) completely into `encoder.output`; on failure returns false with the
// first error in `encoder.error`.
bool run_encoder(Encoder& encoder, PyObject* value);

}  // namespace tarvix::ser
