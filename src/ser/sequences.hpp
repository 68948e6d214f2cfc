// Lists and tuples: their items are read straight from their storage, never past the length the
// container had when it was opened nor past its current end, and the plain ones are written in
// runs; each other item goes to the driver, which encodes it and comes back for the next.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "module/adversary.hpp"
#include "ser/encoder.hpp"
#include "ser/frames.hpp"
#include "ser/plain.hpp"
#include "ser/read_ahead.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {

// A list or tuple of at most this many items is written in one pass at once, with no frame, no
// reference and no ancestor entry, unless it holds an item that is not plain: most containers are
// leaves, a few numbers or strings. A longer one gets its frame first, whose position tells the
// output's growth how much of the value is written.
inline constexpr Py_ssize_t kFlatPassLimit = 32;

[[gnu::always_inline]] inline PyObject* const* stored_items(PyObject* sequence, ContainerFrame::Kind kind) {
  return kind == ContainerFrame::Kind::Tuple ? reinterpret_cast<PyTupleObject*>(sequence)->ob_item
                                             : reinterpret_cast<PyListObject*>(sequence)->ob_item;
}

// The end of the items to read: the length when the container was opened, or a list's current
// size if that is smaller.
[[gnu::always_inline]] inline Py_ssize_t readable_end(PyObject* sequence, ContainerFrame::Kind kind,
                                                      Py_ssize_t length) {
  if (kind == ContainerFrame::Kind::Tuple) return length;
  const Py_ssize_t size = PyList_GET_SIZE(sequence);
  return size < length ? size : length;
}

inline constexpr Py_ssize_t kPrefetchDistance = 8;

// Writes the plain items from `next` to `end`, each after its separator, and advances `next`
// past them. Stops at the first item that is not plain (NotPlain, `next` at it).
[[gnu::always_inline]] inline PlainWrite write_plain_items(const Encoder& encoder, OutputBuffer& out,
                                                           PyObject* const* items, Py_ssize_t& next,
                                                           Py_ssize_t end) {
  for (; next < end; ++next) {
    // The items lie anywhere in memory: each is asked for a few items ahead of its turn.
    if (next + kPrefetchDistance < end) __builtin_prefetch(items[next + kPrefetchDistance]);
    const PlainWrite written = write_plain(encoder, out, items[next], next != 0);
    if (written != PlainWrite::Written) [[unlikely]] return written;
  }
  return PlainWrite::Written;
}

// The item that stopped a run of plain items, after its separator.
[[gnu::always_inline]] inline NextItem hand_over(Encoder& encoder, PyObject* item, bool owned, bool first) {
  if (!first && !write_byte(encoder, ',')) {
    if (owned) Py_DECREF(item);
    return kNextFailed;
  }
  return {NextItem::Status::Item, owned, item};
}

// Free-threaded build, while another thread holds the list's lock: a block of items read without
// it, each with a reference of its own taken as the interpreter's own readers take it
// (PyList_GetItemRef, which may wait for the lock the first time it meets an item), the plain ones
// written; the first other item is handed over.
[[gnu::noinline]] inline NextItem read_list_block_unlocked(Encoder& encoder, ContainerFrame& frame) {
  PyObject* list = frame.container;
  const Py_ssize_t block_end = frame.length - frame.next > kBlockLength ? frame.next + kBlockLength : frame.length;
  // Nothing is read ahead, and no Python code runs here: the items written are plain.
  frame.read_ahead = 0;
  frame.python_calls_seen = encoder.python_calls;
  for (; frame.next < block_end; ++frame.next) {
    PyObject* item = frame.next < PyList_GET_SIZE(list) ? PyList_GetItemRef(list, frame.next) : nullptr;
    if (item == nullptr) {
      // Past the list's current end, which another thread may have moved.
      if (PyErr_Occurred()) PyErr_Clear();
      frame.next = frame.length;
      break;
    }
    const PlainWrite written = write_plain(encoder, encoder.output, item, frame.next != 0);
    if (written == PlainWrite::NotPlain) [[unlikely]] {
      const bool first = frame.next++ == 0;
      frame.ended = frame.next >= frame.length;
      return hand_over(encoder, item, true, first);
    }
    Py_DECREF(item);
    if (written == PlainWrite::OutOfMemory) return fail_out_of_memory(encoder);
  }
  frame.ended = frame.next >= frame.length;
  return {NextItem::Status::Closed, false, nullptr};
}

// Free-threaded build: under the list's lock, writes the plain items from the frame's position
// on, up to a block; the first other item is taken (owned) with a run of those after it.
[[gnu::noinline]] inline NextItem read_list_block(Encoder& encoder, ContainerFrame& frame) {
  if (is_locked_elsewhere(frame.container)) return read_list_block_unlocked(encoder, frame);
  OutputBuffer& out = encoder.output;
  const bool run_wanted = room_for_run(encoder);
  const bool takes_plain = run_takes_plain(frame.container);
  ReadAhead run[kRunLength];
  uint32_t count = 0;
  PyObject* taken = nullptr;
  bool first = false;
  PlainWrite written;
  Py_BEGIN_CRITICAL_SECTION(frame.container);
  const Py_ssize_t end = readable_end(frame.container, frame.kind, frame.length);
  PyObject* const* items = stored_items(frame.container, frame.kind);
  const Py_ssize_t block_end = end - frame.next > kBlockLength ? frame.next + kBlockLength : end;
  written = write_plain_items(encoder, out, items, frame.next, block_end);
  if (written == PlainWrite::NotPlain) {
    first = frame.next == 0;
    taken = Py_NewRef(items[frame.next++]);
    for (; run_wanted && count < kRunLength && frame.next < end; ++frame.next) {
      PyObject* item = items[frame.next];
      if (!takes_plain && looks_plain(item)) break;
      run[count++] = {Py_NewRef(item), nullptr, frame.next};
    }
  }
  frame.ended = frame.next >= end;
  Py_END_CRITICAL_SECTION();
  adversary::section_ended(frame.container);
  push_run(encoder, frame, run, count);
  if (written == PlainWrite::OutOfMemory) return fail_out_of_memory(encoder);
  if (taken == nullptr) return {NextItem::Status::Closed, false, nullptr};  // the block is written
  return hand_over(encoder, taken, true, first);
}

// Free-threaded build: the next list item that is not plain. Items read ahead are written without
// the lock, as the encoder owns them.
[[gnu::noinline]] inline NextItem next_list_item_locked(Encoder& encoder, ContainerFrame& frame) {
  for (;;) {
    ReadAhead waiting;
    if (take_waiting(encoder, frame, &waiting)) {
      PyObject* item = waiting.item_or_key;
      const bool first = waiting.position == 0;
      const PlainWrite written = write_plain(encoder, encoder.output, item, !first);
      if (written == PlainWrite::NotPlain) return hand_over(encoder, item, true, first);
      Py_DECREF(item);
      if (written == PlainWrite::OutOfMemory) return fail_out_of_memory(encoder);
      continue;
    }
    if (surely_ended(encoder, frame)) return close_container(encoder, ']');
    const NextItem item = read_list_block(encoder, frame);
    if (item.status != NextItem::Status::Closed) return item;
  }
}

// The next item of a list or tuple that is not plain, the plain ones before it written; or the
// container closed. A tuple's items are borrowed, in both builds: the frame owns the tuple, and a
// tuple never lets go of its items. With the interpreter lock so are a list's: only Python code
// could take an item out of the list, and where the encoder may run some, the item is held or no
// longer needed (a container gets its own reference before anything else happens, a value handed
// to the hook is held for the call, an integer beyond 64 bits is held while the interpreter writes
// its digits, and str() of an unsupported value's type comes when the item is no longer needed).
[[gnu::always_inline]] inline NextItem next_sequence_item(Encoder& encoder, ContainerFrame& frame) {
  if (kFreeThreaded && frame.kind == ContainerFrame::Kind::List) return next_list_item_locked(encoder, frame);
  PyObject* const* items = stored_items(frame.container, frame.kind);
  const PlainWrite written =
      write_plain_items(encoder, encoder.output, items, frame.next, readable_end(frame.container, frame.kind, frame.length));
  if (written == PlainWrite::Written) return close_container(encoder, ']');
  if (written == PlainWrite::OutOfMemory) return fail_out_of_memory(encoder);
  const bool first = frame.next == 0;
  return hand_over(encoder, items[frame.next++], false, first);
}

// An exact list or tuple of 1 to kFlatPassLimit items, not open: written in one pass, or opened
// where the pass stopped, with the item there handed over to be encoded next and, free-threaded
// build, those after it read ahead in the same critical section, so that going on takes none.
static_assert(kFlatPassLimit <= kBlockLength, "a small list's pass is one block");
[[gnu::always_inline]] inline EncodeStep write_flat_sequence(Encoder& encoder, PyObject* sequence,
                                                             ContainerFrame::Kind kind, Py_ssize_t length) {
  if (!write_byte(encoder, '[')) return kFailed;
  ContainerFrame frame = new_frame(encoder, sequence, kind, length);
  NextItem item;
  if (kFreeThreaded && kind == ContainerFrame::Kind::List) {
    // Should opening fail, the encoder releases the items read ahead with the rest (~Encoder).
    item = read_list_block(encoder, frame);
    if (item.status == NextItem::Status::Closed) return done_if(write_byte(encoder, ']'));
  } else {
    Py_ssize_t next = 0;
    PyObject* const* items = stored_items(sequence, kind);
    const PlainWrite written = write_plain_items(encoder, encoder.output, items, next, readable_end(sequence, kind, length));
    if (written == PlainWrite::Written) return done_if(write_byte(encoder, ']'));
    if (written == PlainWrite::OutOfMemory) return encoder.error.out_of_memory(), kFailed;
    frame.next = next + 1;
    item = hand_over(encoder, items[next], false, next == 0);
  }
  if (item.status == NextItem::Status::Failed || push_container(encoder, frame).kind == EncodeStep::Kind::Failed) {
    if (item.owned) Py_DECREF(item.object);
    return kFailed;
  }
  return opened_with(item);
}

}  // namespace tarvix::ser
