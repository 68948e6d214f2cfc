// Dicts: entries read straight from the dict's table in its order, the plain ones (a plain key and
// a plain value) written in runs; each other entry's key is written here and its value goes to
// the driver. The dict's size is checked at every step against its size when it was opened, and
// no more entries are taken than it held then: the two ways a dict changed while being written
// is told. An OrderedDict is read in its own order (ordered_dicts.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "module/adversary.hpp"
#include "module/private_api.hpp"
#include "ser/encode_error.hpp"
#include "ser/encoder.hpp"
#include "ser/frames.hpp"
#include "ser/number.hpp"
#include "ser/plain.hpp"
#include "ser/read_ahead.hpp"
#include "ser/sequences.hpp"
#include "ser/step.hpp"

namespace tarvix::ser {

// A dict key and its colon: strings as JSON strings, True, False, None and integers in quotes;
// no other key has a JSON form (keys never go to the hook).
[[gnu::always_inline]] inline bool write_key(Encoder& encoder, PyObject* key) {
  OutputBuffer& out = encoder.output;
  const unsigned long flags = type_flags(Py_TYPE(key));
  bool written;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) [[likely]] {
    if (!write_string(encoder, key)) return false;
    written = true;
  } else if (key == Py_True) {
    written = out.append_bytes("\"true\"", 6);
  } else if (key == Py_False) {
    written = out.append_bytes("\"false\"", 7);
  } else if (flags & Py_TPFLAGS_LONG_SUBCLASS) {
    if (!out.push_byte('"')) return encoder.error.out_of_memory();
    if (!write_json_int(out, key, encoder.error, encoder.python_calls)) return false;
    written = out.push_byte('"');
  } else if (key == Py_None) {
    written = out.append_bytes("\"null\"", 6);
  } else {
    return fail_type_message(encoder.error, "cannot serialize key type: ", reinterpret_cast<PyObject*>(Py_TYPE(key)));
  }
  if (!written || !out.push_byte(':')) return encoder.error.out_of_memory();
  return true;
}

// What a run over a dict's entries came to: an entry that is not plain (Entry); the budget of
// steps spent (BlockDone); the end; one of the two changes; or want of memory.
enum class DictRead : uint8_t { Entry, BlockDone, End, ChangedSize, KeysChanged, OutOfMemory };

// The entry a run stopped at. A plain key is written already, with its separator and colon, when
// its value is what is not plain.
struct DictEntry {
  PyObject* key;    // borrowed from the dict
  PyObject* value;  // borrowed from the dict
  bool first;
  bool key_written;
};

[[gnu::cold]] inline NextItem fail_dict_changed(Encoder& encoder, DictRead read) {
  encoder.error.describe(PyExc_RuntimeError, PyUnicode_FromString(read == DictRead::ChangedSize
                                                                      ? "dictionary changed size during iteration"
                                                                      : "dictionary keys changed during iteration"));
  return kNextFailed;
}

// The change of a dict since it was opened that a read of its table looks for first: of its size,
// or of an OrderedDict's order (checked under the same lock; with the interpreter lock, by its
// step). BlockDone when there is none.
[[gnu::always_inline]] inline DictRead change_since_opened(const Encoder& encoder, const ContainerFrame& frame) {
  if (PyDict_GET_SIZE(frame.container) != frame.length) return DictRead::ChangedSize;
  if (kFreeThreaded && frame.kind == ContainerFrame::Kind::OrderedDict &&
      private_api::order_state(frame.container) != encoder.order_states.top()) {
    return DictRead::KeysChanged;
  }
  return DictRead::BlockDone;
}

// Up to `budget` steps of a dict's iteration from the frame's position, writing the plain entries.
// The dict is checked once, for every step of the run: nothing can change it while it goes (the
// caller holds the interpreter lock or the dict's critical section).
[[gnu::always_inline]] inline DictRead write_plain_entries(const Encoder& encoder, OutputBuffer& out,
                                                           ContainerFrame& frame, Py_ssize_t budget,
                                                           DictEntry& entry) {
  PyObject* dict = frame.container;
  if (const DictRead change = change_since_opened(encoder, frame); change != DictRead::BlockDone) return change;
  for (; budget > 0; --budget) {
    // An entry beyond the count the dict held is taken, and refused at the next step.
    if (frame.items_left == -1) return DictRead::KeysChanged;
    if (!private_api::dict_next(dict, &frame.next, &entry.key, &entry.value)) return DictRead::End;
    entry.first = frame.items_left == frame.length;
    --frame.items_left;
    entry.key_written = is_plain_key(entry.key);
    if (!entry.key_written) return DictRead::Entry;
    if (!write_plain_key(out, entry.key, entry.first)) return DictRead::OutOfMemory;
    const PlainWrite written = write_plain(encoder, out, entry.value, false);
    if (written != PlainWrite::Written) {
      return written == PlainWrite::NotPlain ? DictRead::Entry : DictRead::OutOfMemory;
    }
  }
  return DictRead::BlockDone;
}

// An entry that is not plain: its separator and key are written here unless they are already,
// and its value goes to the driver. Both references are the encoder's when `owned`; the key's is
// released.
[[gnu::always_inline]] inline NextItem hand_over_entry(Encoder& encoder, const DictEntry& entry, bool owned) {
  bool written = true;
  if (!entry.key_written) {
    written = is_plain_key(entry.key) ? write_plain_key(encoder.output, entry.key, entry.first) || encoder.error.out_of_memory()
                                      : (entry.first || write_byte(encoder, ',')) && write_key(encoder, entry.key);
  }
  if (owned) release(encoder, entry.key);
  if (!written) {
    if (owned) Py_DECREF(entry.value);
    return kNextFailed;
  }
  return {NextItem::Status::Item, owned, entry.value};
}

// The outcome of a run that handed no entry over.
[[gnu::always_inline]] inline NextItem end_of_run(Encoder& encoder, DictRead read) {
  if (read == DictRead::End) return close_container(encoder, '}');
  if (read == DictRead::OutOfMemory) return fail_out_of_memory(encoder);
  return fail_dict_changed(encoder, read);
}

// Free-threaded build, under the dict's lock: reads ahead a run of entries from the frame's
// position, each with references of its own, up to the first plain one unless `takes_plain`, and
// notes the end in the frame when the reads reach it.
[[gnu::always_inline]] inline uint32_t read_ahead_entries(ContainerFrame& frame, ReadAhead* run, bool takes_plain) {
  uint32_t count = 0;
  PyObject *key, *value;
  // An entry beyond the count the dict held is refused, by this read or the next.
  while (count < kRunLength && frame.items_left != -1) {
    const Py_ssize_t position = frame.next;
    if (!private_api::dict_next(frame.container, &frame.next, &key, &value)) {
      frame.ended = true;
      break;
    }
    if (!takes_plain && is_plain_key(key) && looks_plain(value)) {
      frame.next = position;
      break;
    }
    --frame.items_left;
    run[count++] = {Py_NewRef(key), Py_NewRef(value), position};
  }
  return count;
}

// Free-threaded build: under the dict's lock, writes the plain entries from the frame's position
// on, up to a block; the first other entry is taken (owned) with a run of those after it.
[[gnu::always_inline]] inline DictRead read_dict_block(Encoder& encoder, ContainerFrame& frame, Py_ssize_t budget,
                                                      DictEntry& taken) {
  // While another thread holds the lock, this one waits for it and then only reads a run of
  // entries, so that the other, which may be writing the same dict, waits briefly in its turn.
  const bool run_wanted = room_for_run(encoder);
  const bool reads_only = run_wanted && is_locked_elsewhere(frame.container);
  const bool takes_plain = reads_only || run_takes_plain(frame.container);
  ReadAhead run[kRunLength];
  uint32_t count = 0;
  DictRead read;
  frame.ended = false;
  Py_BEGIN_CRITICAL_SECTION(frame.container);
  if (reads_only) {
    read = change_since_opened(encoder, frame);
    if (read == DictRead::BlockDone && frame.items_left == -1) read = DictRead::KeysChanged;
    if (read == DictRead::BlockDone) count = read_ahead_entries(frame, run, takes_plain);
  } else {
    read = write_plain_entries(encoder, encoder.output, frame, budget, taken);
    if (read == DictRead::Entry) {
      Py_INCREF(taken.key);
      Py_INCREF(taken.value);
      if (run_wanted) count = read_ahead_entries(frame, run, takes_plain);
    }
  }
  frame.ended = frame.ended || read == DictRead::End;
  Py_END_CRITICAL_SECTION();
  adversary::section_ended(frame.container);
  push_run(encoder, frame, run, count);
  return read;
}

// Free-threaded build: the next dict value that is not plain, its key written. Entries read ahead
// are written without the lock, as the encoder owns them.
[[gnu::noinline]] inline NextItem next_dict_value_locked(Encoder& encoder, ContainerFrame& frame) {
  for (;;) {
    ReadAhead waiting;
    if (take_waiting(encoder, frame, &waiting)) {
      // First when every entry read so far is still waiting (this one included).
      DictEntry entry{waiting.item_or_key, waiting.value,
                      frame.items_left + static_cast<Py_ssize_t>(frame.read_ahead) + 1 == frame.length, false};
      if (is_plain_key(entry.key)) {
        if (!write_plain_key(encoder.output, entry.key, entry.first)) {
          Py_DECREF(entry.key);
          Py_DECREF(entry.value);
          return fail_out_of_memory(encoder);
        }
        entry.key_written = true;
        const PlainWrite written = write_plain(encoder, encoder.output, entry.value, false);
        if (written != PlainWrite::NotPlain) {
          Py_DECREF(entry.key);
          Py_DECREF(entry.value);
          if (written == PlainWrite::OutOfMemory) return fail_out_of_memory(encoder);
          continue;
        }
      }
      return hand_over_entry(encoder, entry, true);
    }
    if (surely_ended(encoder, frame)) return close_container(encoder, '}');
    DictEntry taken;
    const DictRead read = read_dict_block(encoder, frame, kBlockLength, taken);
    if (read == DictRead::Entry) return hand_over_entry(encoder, taken, true);
    if (read != DictRead::BlockDone) return end_of_run(encoder, read);
  }
}

// Regular build: whether a dict whose entries have all been taken is certainly at its end: only
// Python code could have changed it, and if the encode has run none since it was opened, a last
// step would find nothing.
[[gnu::always_inline]] inline bool dict_surely_ended(const Encoder& encoder, const ContainerFrame& frame) {
  return frame.items_left == 0 && frame.python_calls_seen == encoder.python_calls;
}


// The next value of a dict that is not plain, the plain entries before it and its key written;
// or the dict closed. With the interpreter lock an entry is borrowed when its key is exactly a str:
// as for list items, only Python code could drop the entry, and writing a str key runs none; a key
// of another type may be refused, and the message about it runs str() of its type, which may be
// Python code that changes the dict, as may the decimal conversion of a large integer key.
[[gnu::always_inline]] inline bool entry_borrowed(PyObject* key) { return Py_TYPE(key) == &PyUnicode_Type; }

[[gnu::always_inline]] inline NextItem next_dict_value(Encoder& encoder, ContainerFrame& frame) {
  if constexpr (kFreeThreaded) return next_dict_value_locked(encoder, frame);
  if (dict_surely_ended(encoder, frame)) return close_container(encoder, '}');
  DictEntry entry;
  const DictRead read = write_plain_entries(encoder, encoder.output, frame, PY_SSIZE_T_MAX, entry);
  if (read != DictRead::Entry) return end_of_run(encoder, read);
  const bool owned = !entry_borrowed(entry.key);
  if (owned) {
    Py_INCREF(entry.key);
    Py_INCREF(entry.value);
  }
  return hand_over_entry(encoder, entry, owned);
}

// An exact dict of 1 to kFlatPassLimit entries (or an OrderedDict read as one), not open: written
// in one pass, or opened where the pass stopped, with the value there handed over to be encoded
// next and, free-threaded build, the entries after it read ahead in the same critical section. A
// dict of another size by now is opened as it is, and the first step tells what changed.
[[gnu::always_inline]] inline EncodeStep write_flat_dict(Encoder& encoder, PyObject* dict, Py_ssize_t length,
                                                         ContainerFrame::Kind kind = ContainerFrame::Kind::Dict) {
  if (!write_byte(encoder, '{')) return kFailed;
  ContainerFrame frame = new_frame(encoder, dict, kind, length);
  DictEntry entry;
  DictRead read;
  bool owned;
  if constexpr (kFreeThreaded) {
    // Should opening fail, the encoder releases the entries read ahead with the rest (~Encoder).
    read = read_dict_block(encoder, frame, PY_SSIZE_T_MAX, entry);
    owned = true;
  } else {
    read = write_plain_entries(encoder, encoder.output, frame, PY_SSIZE_T_MAX, entry);
    owned = read == DictRead::Entry && !entry_borrowed(entry.key);
    if (owned) {
      Py_INCREF(entry.key);
      Py_INCREF(entry.value);
    }
  }
  if (read == DictRead::End) return done_if(write_byte(encoder, '}'));
  if (read == DictRead::OutOfMemory) return encoder.error.out_of_memory(), kFailed;
  // Entries read ahead only, the lock being held elsewhere: they are written next.
  if (read == DictRead::BlockDone) return push_container(encoder, frame);
  // Changed already: the first step of the general path tells how.
  if (read != DictRead::Entry) return push_container(encoder, new_frame(encoder, dict, kind, length));
  if (push_container(encoder, frame).kind == EncodeStep::Kind::Failed) {
    if (owned) {
      Py_DECREF(entry.key);
      Py_DECREF(entry.value);
    }
    return kFailed;
  }
  return opened_with(hand_over_entry(encoder, entry, owned));
}

}  // namespace tarvix::ser
