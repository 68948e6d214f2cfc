// Reading lists and dicts without the interpreter lock (the free-threaded build).
//
// A critical section costs two atomic operations on the container, more than writing a number.
// So each one is made to count: the plain items (plain.hpp) of a block of up to kBlockLength are
// written inside it at once, with no reference taken; at the first other item the block stops, and
// that item and up to kRunLength after it are read, each with a reference of its own, to be
// written after the section has ended. A block taken at once is one of the orders in which the
// reads of single items could have met the changes of other threads; a dict's size and entry
// count are checked once for the block, which is every step's check made at the same moment, and
// a block that finds the end lets the container close without another section. The only code of
// this thread that must come between two reads is Python code that the encode runs
// (Encoder::python_calls), which may change the container: items read before such a call are
// given up and read again from where they were, and an end found before it is looked for again.
//
// Threads that write one shared value would queue on its locks that way: a thread that finds a
// lock held waits, and then the other waits for it in turn, so two threads walking the same list
// take turns at it instead of working at once. So a container whose lock is held by another
// thread when a block is due is read the other way: a list without its lock, an item at a time
// with a reference of its own, as the interpreter's own lock-free readers do; a dict, which has no
// such reader, under its lock only for as long as reading a run of entries takes, to be written
// after the lock is released.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ser/encoder.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {

// The most plain items written under one critical section, which other threads that change the
// container wait for.
inline constexpr Py_ssize_t kBlockLength = 256;
inline constexpr uint32_t kRunLength = 16;
// Beyond this many waiting items (containers nested deep, each with items waiting), only the item
// to write next is read, so that reading ahead costs bounded memory.
inline constexpr size_t kMaxReadAhead = size_t{1} << 16;

// Whether another thread holds the container's lock at this moment. Only a guess at contention:
// the lock may be taken or released right after.
[[gnu::always_inline]] inline bool is_locked_elsewhere([[maybe_unused]] PyObject* container) {
#ifdef Py_GIL_DISABLED
  return PyMutex_IsLocked(&container->ob_mutex);
#else
  return false;
#endif
}

// Room for a run on the read-ahead stack; false (read only the next item) when there is none.
[[gnu::always_inline]] inline bool room_for_run(Encoder& encoder) {
  return encoder.read_ahead.size() < kMaxReadAhead && encoder.read_ahead.reserve(kRunLength);
}

// Whether a run read ahead takes plain items too, or stops at the first (looks_plain), which the
// next block writes under the lock with no reference: true for a container this thread made,
// whose items most likely were too. A reference costs nothing much for the objects this thread
// made, whose counts it keeps without atomic operations, but two atomic operations for another
// thread's, on lines that every thread reading them writes. Items that are not plain get a
// reference of their own either way, and a run of them saves the next block's critical section,
// whose lock's line is the one that threads reading the same container all write.
[[gnu::always_inline]] inline bool run_takes_plain([[maybe_unused]] PyObject* container) {
#ifdef Py_GIL_DISABLED
  return _Py_IsOwnedByCurrentThread(container);
#else
  return true;
#endif
}

// Whether a block would write the value under the lock, going by its type: an int, str, float,
// bool or None.
[[gnu::always_inline]] inline bool looks_plain(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
         value == Py_None;
}

// Pushes a run's items, read in order into `run`, so that the first is on top, and notes them and
// the moment of the read in the frame.
[[gnu::always_inline]] inline void push_run(Encoder& encoder, ContainerFrame& frame, const ReadAhead* run,
                                            uint32_t count) {
  for (uint32_t i = count; i-- > 0;) encoder.read_ahead.push_reserved(run[i]);
  frame.read_ahead = count;
  frame.python_calls_seen = encoder.python_calls;
}

// Whether the reads of the frame on top found its end, and no Python code of the encode has run
// since.
[[gnu::always_inline]] inline bool surely_ended(const Encoder& encoder, const ContainerFrame& frame) {
  return frame.ended && frame.python_calls_seen == encoder.python_calls;
}

// The next waiting item of the frame on top, or false when none waits. Items read before Python code
// last ran are released, and the frame is set back to read them again.
[[gnu::always_inline]] inline bool take_waiting(Encoder& encoder, ContainerFrame& frame, ReadAhead* taken) {
  if (frame.read_ahead == 0) return false;
  if (frame.python_calls_seen == encoder.python_calls) [[likely]] {
    --frame.read_ahead;
    *taken = encoder.read_ahead.pop();
    return true;
  }
  frame.next = encoder.read_ahead.top().position;
  if (frame.kind >= ContainerFrame::Kind::Dict) frame.items_left += frame.read_ahead;
  for (; frame.read_ahead != 0; --frame.read_ahead) {
    const ReadAhead given_up = encoder.read_ahead.pop();
    release(encoder, given_up.item_or_key);
    if (given_up.value != nullptr) release(encoder, given_up.value);
  }
  return false;
}

}  // namespace tarvix::ser
