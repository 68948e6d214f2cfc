#include "ser/encoder.hpp"

#include <cmath>

#include "module/entries.hpp"
#include "module/private_api.hpp"
#include "ser/number.hpp"
#include "ser/string.hpp"

namespace tarvix::ser {
namespace {

// The outcome of encoding one value: written completely (Done); a non-empty container opened,
// its frame now on top of the work stack (Opened); no JSON form, with the value's type (owned)
// in `type` (Unsupported); or Failed, with the encoder's error set.
struct EncodeStep {
  enum class Kind : uint8_t { Done, Opened, Unsupported, Failed };
  Kind kind;
  PyObject* type;
};

constexpr EncodeStep kDone{EncodeStep::Kind::Done, nullptr};
constexpr EncodeStep kOpened{EncodeStep::Kind::Opened, nullptr};
constexpr EncodeStep kFailed{EncodeStep::Kind::Failed, nullptr};

EncodeStep done_if(bool written) { return written ? kDone : kFailed; }

// `str()` of a type for an error message; a type whose `str()` fails is reported to the
// unraisable hook and shown by the name of its metatype.
PyObject* type_text(PyObject* type) {
  if (PyObject* text = PyObject_Str(type)) return text;
  PyErr_WriteUnraisable(type);
  PyRef metatype_name = PyRef::steal(PyType_GetName(Py_TYPE(type)));
  if (metatype_name) return PyUnicode_FromFormat("<unprintable %U object>", metatype_name.get());
  PyErr_Clear();
  return PyUnicode_FromString("<unprintable object>");
}

// `type` may be borrowed from a key. The str() call runs Python code that can give the key
// another class, which can leave the type with no other reference once that code returns, so it
// is held here until its text is made.
bool fail_type_message(EncodeError& error, const char* prefix, PyObject* type) {
  const PyRef held = PyRef::borrow(type);
  PyRef text = PyRef::steal(type_text(held.get()));
  if (!text) return error.take();
  return error.describe(PyExc_ValueError, PyUnicode_FromFormat("%s%U", prefix, text.get()));
}

[[gnu::always_inline]] inline bool write_token(Encoder& encoder, const char* token, size_t length) {
  if (!encoder.output.append_bytes(token, length)) return encoder.error.out_of_memory();
  return true;
}

[[gnu::always_inline]] inline bool write_byte(Encoder& encoder, uint8_t byte) {
  if (!encoder.output.push_byte(byte)) return encoder.error.out_of_memory();
  return true;
}

// The UTF-8 form of a `str`. An ASCII string stored compactly is its own UTF-8 form, which is
// what PyUnicode_AsUTF8AndSize would return for it; other strings ask the interpreter (which
// keeps the form inside the string, or fails for a lone surrogate).
[[gnu::always_inline]] inline const uint8_t* utf8_of(PyObject* string, size_t* length) {
  if (PyUnicode_IS_COMPACT_ASCII(string)) {
    *length = static_cast<size_t>(PyUnicode_GET_LENGTH(string));
    return static_cast<const uint8_t*>(PyUnicode_DATA(string));
  }
  Py_ssize_t size;
  const char* bytes = PyUnicode_AsUTF8AndSize(string, &size);
  *length = static_cast<size_t>(size);
  return reinterpret_cast<const uint8_t*>(bytes);
}

[[gnu::always_inline]] inline bool write_string(Encoder& encoder, PyObject* string) {
  size_t length;
  const uint8_t* bytes = utf8_of(string, &length);
  if (bytes == nullptr) return encoder.error.take();
  if (!write_json_string(encoder.output, bytes, length)) return encoder.error.out_of_memory();
  return true;
}

// Without the interpreter lock another thread may change a list or dict, and drop what it held, at
// any moment; with the lock only Python code can, and where the encoder runs some it holds what it
// still needs (see each fetch below).
#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// ---- Cycles and the work stack ---------------------------------------------------------------

bool fail_cycle(Encoder& encoder) {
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

// Whether a container that holds nothing but plain values (see PlainValue) may be open, so that it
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

// A list, tuple or dict: an empty one is written whole (entering and leaving it at once leaves
// only the cycle test); a non-empty one is entered and gets its opening bracket and a frame
// (which takes a reference to it) on the work stack.
[[gnu::always_inline]] inline EncodeStep open_container(Encoder& encoder, PyObject* container,
                                                        ContainerFrame::Kind kind, Py_ssize_t length) {
  const bool is_dict = kind == ContainerFrame::Kind::Dict;
  if (length == 0) {
    if (!check_not_ancestor(encoder, container)) return kFailed;
    return done_if(write_token(encoder, is_dict ? "{}" : "[]", 2));
  }
  if (!enter_container(encoder, container) || !write_byte(encoder, is_dict ? '{' : '[')) return kFailed;
  if (!push_frame(encoder, ContainerFrame{container, kind, 0, 0, length, length, encoder.python_calls})) return kFailed;
  Py_INCREF(container);
  return kOpened;
}

// Closes the container on top of the work stack: its closing bracket, its ancestor entry and
// its frame's reference.
[[gnu::always_inline]] inline EncodeStep close_container(Encoder& encoder, uint8_t bracket) {
  const size_t depth = encoder.work_stack.size();
  Py_DECREF(encoder.work_stack.pop().container);
  leave_container(encoder);
  if (!encoder.hooked_values.empty() && encoder.hooked_values.top().depth == depth) [[unlikely]] {
    // This was a hook's result: the hooked value's entry lies below the result's, and goes too.
    leave_container(encoder);
    Py_DECREF(encoder.hooked_values.pop().value);
  }
  return done_if(write_byte(encoder, bracket));
}

// ---- Containers ------------------------------------------------------------------------------

// The next item of a list or tuple (Item), with whether the encoder owns a reference to it and
// whether it is the sequence's first; or, free-threaded build only, items written under the
// list's lock with none left over (Written), or the writing of one failed (Failed); or the end.
struct SequenceItem {
  enum class Status : uint8_t { Item, Written, End, Failed };
  Status status;
  bool owned;
  bool first;
  PyObject* object;  // with Item only
};

constexpr SequenceItem kSequenceEnd{SequenceItem::Status::End, false, false, nullptr};

// Written and Failed as for SequenceItem.
enum class DictStep : uint8_t { Entry, Written, End, ChangedSize, KeysChanged, Failed };

// ---- Reading ahead, without the interpreter lock ----------------------------------------------
//
// A critical section costs two atomic operations on the container, more than writing a number.
// So the free-threaded build takes a run of up to kRunLength items (or entries) in one critical
// section. Plain items (see below) are written in it at once, with no reference taken; from the
// first other item on, the items are read, each with a reference of its own, and written after
// the section has ended. A run taken at once is one of the orders in which the reads of single
// items could have met the changes of other threads; the dict's size and entry count are checked
// once for the run, which is every step's check made at the same moment. The only code of this
// thread that must come between two reads is Python code that the encode runs
// (Encoder::python_calls), which may change the container: items read before such a call are
// given up and read again from where they were.

inline constexpr uint32_t kRunLength = 16;
// Beyond this many waiting items (containers nested deep, each with items waiting), items are
// read one at a time, so that reading ahead costs bounded memory.
inline constexpr size_t kMaxReadAhead = size_t{1} << 16;

// Room for a run on the read-ahead stack; false (read one item) when there is none.
[[gnu::always_inline]] inline bool room_for_run(Encoder& encoder) {
  return encoder.read_ahead.size() < kMaxReadAhead && encoder.read_ahead.reserve(kRunLength);
}

// A plain value: one whose JSON text takes no Python code, no lock and no allocation but the
// output's, and cannot fail but for want of memory: None, True, False, an exact int within the
// signed 64-bit range, a finite exact float, an exact str stored as compact ASCII and an empty
// exact list, tuple or dict that is not open (one emptied while open is left to the general
// path, which reports the cycle). Another thread may fill an empty container at any moment; its
// size is read once, as a read under its lock would. A plain value is
// written while its container's critical section is held, as the container's reference keeps it
// alive; anything else could run code that ends the section early (a nested lock that must wait
// suspends the outer one) or frees what the section protects.
struct PlainValue {
  enum class Kind : uint8_t { No, Keyword, Ascii, Integer, Float, Empty };
  Kind kind;
  int64_t integer;  // with Integer; with Empty, 1 for a dict
};

[[gnu::always_inline]] inline bool is_plain_key(PyObject* key) {
  return Py_TYPE(key) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(key);
}

[[gnu::always_inline]] inline PlainValue classify_empty(const Encoder& encoder, PyObject* value, PyTypeObject* type) {
  using Kind = PlainValue::Kind;
  Py_ssize_t size;
  if (type == &PyDict_Type) {
    size = PyDict_GET_SIZE(value);
  } else if (type == &PyList_Type) {
    size = PyList_GET_SIZE(value);
  } else if (type == &PyTuple_Type) {
    size = PyTuple_GET_SIZE(value);
  } else {
    return {Kind::No, 0};
  }
  if (size != 0 || may_be_open(encoder, value)) return {Kind::No, 0};
  return {Kind::Empty, type == &PyDict_Type};
}

[[gnu::always_inline]] inline PlainValue classify_plain(const Encoder& encoder, PyObject* value) {
  using Kind = PlainValue::Kind;
  if (value == Py_None || value == Py_True || value == Py_False) return {Kind::Keyword, 0};
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return {PyUnicode_IS_COMPACT_ASCII(value) ? Kind::Ascii : Kind::No, 0};
  if (type == &PyFloat_Type) return {std::isfinite(PyFloat_AS_DOUBLE(value)) ? Kind::Float : Kind::No, 0};
  if (type != &PyLong_Type) return classify_empty(encoder, value, type);
  const PyLongObject* integer = reinterpret_cast<const PyLongObject*>(value);
  if (PyUnstable_Long_IsCompact(integer)) return {Kind::Integer, PyUnstable_Long_CompactValue(integer)};
  // An exact int calls no __index__, and the conversion only says how many bytes the value needs.
  int64_t wide = 0;
  const Py_ssize_t needed = PyLong_AsNativeBytes(value, &wide, sizeof wide, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
  if (needed < 0) {
    PyErr_Clear();
    return {Kind::No, 0};
  }
  return {needed <= static_cast<Py_ssize_t>(sizeof wide) ? Kind::Integer : Kind::No, wide};
}

// False for want of memory.
[[gnu::always_inline]] inline bool write_ascii(OutputBuffer& out, PyObject* string) {
  return write_json_string(out, static_cast<const uint8_t*>(PyUnicode_DATA(string)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(string)));
}

[[gnu::always_inline]] inline bool write_plain(OutputBuffer& out, PyObject* value, const PlainValue& plain) {
  switch (plain.kind) {
    case PlainValue::Kind::Keyword:
      if (value == Py_None) return out.append_bytes("null", 4);
      return value == Py_True ? out.append_bytes("true", 4) : out.append_bytes("false", 5);
    case PlainValue::Kind::Ascii:
      return write_ascii(out, value);
    case PlainValue::Kind::Integer:
      return write_i64_digits(out, plain.integer);
    case PlainValue::Kind::Float:
      return write_finite_float(out, PyFloat_AS_DOUBLE(value));
    case PlainValue::Kind::Empty:
      return out.append_bytes(plain.integer != 0 ? "{}" : "[]", 2);
    case PlainValue::Kind::No:
      break;
  }
  return true;
}

// A key that is_plain_key, with the comma before it unless it is the first, and its colon. False
// for want of memory.
[[gnu::always_inline]] inline bool write_ascii_key(OutputBuffer& out, PyObject* key, bool first) {
  const auto* bytes = static_cast<const uint8_t*>(PyUnicode_DATA(key));
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
  if (!out.reserve(kShortKeyRoom)) return false;
  if (write_short_key_reserved(out, bytes, length, !first)) return true;
  return (first || out.push_byte(',')) && write_json_string(out, bytes, length) && out.push_byte(':');
}

// Pushes a run's items after the first, read in order into `run`, so that the next is on top.
[[gnu::always_inline]] inline void push_run(Encoder& encoder, const ReadAhead* run, uint32_t count) {
  for (uint32_t i = count; i-- > 0;) encoder.read_ahead.push_reserved(run[i]);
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
  if (frame.kind == ContainerFrame::Kind::Dict) frame.items_left += frame.read_ahead;
  for (; frame.read_ahead != 0; --frame.read_ahead) {
    const ReadAhead given_up = encoder.read_ahead.pop();
    Py_DECREF(given_up.item_or_key);
    Py_XDECREF(given_up.value);
  }
  return false;
}

// List item, free-threaded build: owned. Another thread may take the item out of the list and
// drop it as soon as the critical section ends, so its reference is taken inside it. The items are
// read under the list's lock rather than with the interpreter's lock-free read
// (PyList_GetItemRef): list.pop, del and insert move the items of a shared list with a plain
// memmove while they hold the lock, which a lock-free read meets only word by word by the grace
// of the C library's copy (CPython issue 129069); under the AddressSanitizer runtime, whose copy
// goes byte by byte, such a read returns a torn pointer.
[[gnu::noinline]] SequenceItem read_list_run(Encoder& encoder, ContainerFrame& frame) {
  ReadAhead waiting;
  if (take_waiting(encoder, frame, &waiting)) {
    return {SequenceItem::Status::Item, true, waiting.position == 0, waiting.item_or_key};
  }
  const uint32_t wanted = room_for_run(encoder) ? kRunLength : 1;
  ReadAhead run[kRunLength];
  SequenceItem taken = kSequenceEnd;
  uint32_t count = 0;
  OutputBuffer& out = encoder.output;
  Py_BEGIN_CRITICAL_SECTION(frame.container);
  // Never past the length the list had when it was opened, nor past its current end.
  const Py_ssize_t size = PyList_GET_SIZE(frame.container);
  const Py_ssize_t end = size < frame.length ? size : frame.length;
  PyObject* const* items = frame.next < end ? &PyList_GET_ITEM(frame.container, 0) : nullptr;
  for (uint32_t step = 0; step < kRunLength && frame.next < end; ++step, ++frame.next) {
    PyObject* item = items[frame.next];
    if (taken.status != SequenceItem::Status::Item) {  // no item taken yet
      const PlainValue plain = classify_plain(encoder, item);
      if (plain.kind != PlainValue::Kind::No) {
        if (!(frame.next == 0 || out.push_byte(',')) || !write_plain(out, item, plain)) {
          taken.status = SequenceItem::Status::Failed;
          break;
        }
        taken.status = SequenceItem::Status::Written;
        continue;
      }
      taken = {SequenceItem::Status::Item, true, frame.next == 0, Py_NewRef(item)};
      if (wanted == 1) {
        ++frame.next;
        break;
      }
      continue;
    }
    run[count++] = {Py_NewRef(item), nullptr, frame.next};
    if (count + 1 >= wanted) {
      ++frame.next;
      break;
    }
  }
  // Written up to the end: the list is closed now rather than after another section.
  if (taken.status == SequenceItem::Status::Written && frame.next >= end) taken.status = SequenceItem::Status::End;
  Py_END_CRITICAL_SECTION();
  push_run(encoder, run, count);
  frame.read_ahead = count;
  frame.python_calls_seen = encoder.python_calls;
  if (taken.status == SequenceItem::Status::Failed) encoder.error.out_of_memory();
  return taken;
}

// Dict entry, free-threaded build: key and value owned. Another thread may delete the entry as
// soon as the critical section ends, so both references are taken inside it.
[[gnu::noinline]] DictStep read_dict_run(Encoder& encoder, ContainerFrame& frame, PyObject** key,
                                         PyObject** value, bool* first) {
  ReadAhead waiting;
  if (take_waiting(encoder, frame, &waiting)) {
    *key = waiting.item_or_key;
    *value = waiting.value;
    // First when every entry read so far is still waiting (this one included).
    *first = frame.items_left + static_cast<Py_ssize_t>(frame.read_ahead) + 1 == frame.length;
    return DictStep::Entry;
  }
  const uint32_t wanted = room_for_run(encoder) ? kRunLength : 1;
  ReadAhead run[kRunLength];
  uint32_t count = 0;
  DictStep step = DictStep::Written;  // until an entry is taken or the dict's state decides
  OutputBuffer& out = encoder.output;
  Py_BEGIN_CRITICAL_SECTION(frame.container);
  PyObject *entry_key, *entry_value;
  if (PyDict_GET_SIZE(frame.container) != frame.length) {
    step = DictStep::ChangedSize;
  } else {
    for (uint32_t taken = 0; taken < kRunLength; ++taken) {
      // An entry beyond the count the dict held is refused, by this read or the next.
      if (frame.items_left == -1) {
        if (step == DictStep::Written) step = DictStep::KeysChanged;
        break;
      }
      const Py_ssize_t position = frame.next;
      if (!private_api::dict_next(frame.container, &frame.next, &entry_key, &entry_value)) {
        if (step == DictStep::Written) step = DictStep::End;
        break;
      }
      const bool entry_first = frame.items_left == frame.length;
      --frame.items_left;
      if (step == DictStep::Written) {
        const PlainValue plain = is_plain_key(entry_key) ? classify_plain(encoder, entry_value) : PlainValue{PlainValue::Kind::No, 0};
        if (plain.kind != PlainValue::Kind::No) {
          if (!write_ascii_key(out, entry_key, entry_first) || !write_plain(out, entry_value, plain)) {
            step = DictStep::Failed;
            break;
          }
          continue;
        }
        *key = Py_NewRef(entry_key);
        *value = Py_NewRef(entry_value);
        *first = entry_first;
        step = DictStep::Entry;
        if (wanted == 1) break;
        continue;
      }
      run[count++] = {Py_NewRef(entry_key), Py_NewRef(entry_value), position};
      if (count + 1 >= wanted) break;
    }
  }
  Py_END_CRITICAL_SECTION();
  push_run(encoder, run, count);
  frame.read_ahead = count;
  frame.python_calls_seen = encoder.python_calls;
  if (step == DictStep::Failed) encoder.error.out_of_memory();
  return step;
}

// ---- Reading, with the interpreter lock -------------------------------------------------------

// List item, regular build: borrowed. With the lock only Python code could take the item out of
// the list, and where the encoder may run some, the item is held or no longer needed: a container
// gets its own reference before anything else happens, a value handed to the hook is held for the
// call, an integer beyond 64 bits is held while the interpreter writes its digits, and str() of an
// unsupported value's type comes when the item is no longer needed.
[[gnu::always_inline]] inline SequenceItem read_list_item(ContainerFrame& frame) {
  const Py_ssize_t size = PyList_GET_SIZE(frame.container);
  // Never past the length the list had when it was opened, nor past its current end.
  if (frame.next >= (size < frame.length ? size : frame.length)) return kSequenceEnd;
  const bool first = frame.next == 0;
  return {SequenceItem::Status::Item, false, first, PyList_GET_ITEM(frame.container, frame.next++)};
}

// Whether a dict whose entries have all been taken is certainly at its end: only Python code
// could have changed it, and if the encode has run none since it was opened, a last PyDict_Next
// would find nothing.
[[gnu::always_inline]] inline bool dict_surely_ended(const Encoder& encoder, const ContainerFrame& frame) {
  return frame.items_left == 0 && frame.python_calls_seen == encoder.python_calls;
}

// Dict entry, regular build: borrowed when the key is exactly a str, owned otherwise. As for list
// items, only Python code could drop the entry, and writing a str key runs none; a key of another
// type may be refused, and the message about it runs str() of its type, which may be Python code
// that changes the dict.
[[gnu::always_inline]] inline bool entry_borrowed(PyObject* key) { return Py_TYPE(key) == &PyUnicode_Type; }

// One step of a dict's iteration. The size is checked at every step against the size the dict had
// when it was opened, and no more entries are taken than it held.
[[gnu::always_inline]] inline DictStep read_dict_entry(const Encoder& encoder, ContainerFrame& frame, PyObject** key,
                                                      PyObject** value) {
  if (dict_surely_ended(encoder, frame)) return DictStep::End;
  if (PyDict_GET_SIZE(frame.container) != frame.length) return DictStep::ChangedSize;
  if (frame.items_left == -1) return DictStep::KeysChanged;
  if (!private_api::dict_next(frame.container, &frame.next, key, value)) return DictStep::End;
  --frame.items_left;
  if (!entry_borrowed(*key)) {
    Py_INCREF(*key);
    Py_INCREF(*value);
  }
  return DictStep::Entry;
}

// ---- Either build ------------------------------------------------------------------------------

// The next item of a list or tuple. Tuple item: borrowed, in both builds: the frame owns the
// tuple, and a tuple never lets go of its items.
[[gnu::always_inline]] inline SequenceItem fetch_sequence_item(Encoder& encoder, ContainerFrame& frame) {
  if (frame.kind == ContainerFrame::Kind::Tuple) {
    if (frame.next >= frame.length) return kSequenceEnd;
    const bool first = frame.next == 0;
    return {SequenceItem::Status::Item, false, first, PyTuple_GET_ITEM(frame.container, frame.next++)};
  }
  if constexpr (kFreeThreaded) return read_list_run(encoder, frame);
  return read_list_item(frame);
}

[[gnu::always_inline]] inline void release(const SequenceItem& item) {
  if (item.owned) Py_DECREF(item.object);
}

// The next entry of a dict, with whether the encoder owns its references and whether it is the
// dict's first.
[[gnu::always_inline]] inline DictStep fetch_dict_entry(Encoder& encoder, ContainerFrame& frame, PyObject** key,
                                                       PyObject** value, bool* owned, bool* first) {
  if constexpr (kFreeThreaded) {
    *owned = true;
    return read_dict_run(encoder, frame, key, value, first);
  }
  *first = frame.items_left == frame.length;
  const DictStep step = read_dict_entry(encoder, frame, key, value);
  // Decided before the key is written, whatever that does to its type's flags.
  *owned = step == DictStep::Entry && !entry_borrowed(*key);
  return step;
}

bool fail_dict_changed(Encoder& encoder, DictStep step) {
  return encoder.error.describe(PyExc_RuntimeError,
                                PyUnicode_FromString(step == DictStep::ChangedSize
                                                         ? "dictionary changed size during iteration"
                                                         : "dictionary keys changed during iteration"));
}

// A dict key and its colon: strings as JSON strings, True, False, None and integers in quotes;
// no other key has a JSON form (keys never go to the hook).
[[gnu::always_inline]] inline bool write_key(Encoder& encoder, PyObject* key) {
  OutputBuffer& out = encoder.output;
  const unsigned long flags = Py_TYPE(key)->tp_flags;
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

// ---- Small containers of plain values ------------------------------------------------------------
//
// Most containers are leaves: a few numbers, strings or keywords. Such a container is written whole
// in one pass, with no frame, no reference and no ancestor entry, once it is known not to be open
// already (may_be_open): it would be written inside itself otherwise. At the first
// item that is not plain, the pass stops and the container is opened as any other, its frame set
// to go on from that item. The pass runs in the container's critical section, as a run of reads
// ahead would; Python code cannot run in it.

inline constexpr Py_ssize_t kFlatPassLimit = 32;

// Where a pass stopped: the items (or entries) written, and, free-threaded build, those read ahead
// after them in the same critical section, so that going on takes no second one; `next` is the
// index, or PyDict_Next position, of the first item not yet read.
struct FlatPassStop {
  Py_ssize_t written;
  uint32_t read_ahead;
  Py_ssize_t next;
};

// Opens the container where its pass stopped, its opening bracket written already. The items read
// ahead are on the read-ahead stack, owned; should opening fail, the encoder releases them with
// the rest (~Encoder).
EncodeStep open_after_flat_pass(Encoder& encoder, PyObject* container, ContainerFrame::Kind kind, Py_ssize_t length,
                                const FlatPassStop& stop) {
  const Py_ssize_t items_left = kind == ContainerFrame::Kind::Dict ? length - stop.written - stop.read_ahead : length;
  if (!enter_container(encoder, container) ||
      !push_frame(encoder, ContainerFrame{container, kind, stop.read_ahead, stop.next, length, items_left,
                                          encoder.python_calls})) {
    return kFailed;
  }
  Py_INCREF(container);
  return kOpened;
}

// Free-threaded build, inside the sequence's critical section: reads ahead the items from `from`
// on, up to a run, each with a reference of its own. Returns how many.
[[gnu::always_inline]] inline uint32_t read_ahead_items(Encoder& encoder, PyObject* const* items, Py_ssize_t from,
                                                        Py_ssize_t end) {
  if (!kFreeThreaded || !room_for_run(encoder)) return 0;
  ReadAhead run[kRunLength];
  uint32_t count = 0;
  for (Py_ssize_t i = from; i < end && count < kRunLength; ++i) run[count++] = {Py_NewRef(items[i]), nullptr, i};
  push_run(encoder, run, count);
  return count;
}

// The same for a dict's entries, from PyDict_Next position `*position` on, which it advances.
[[gnu::always_inline]] inline uint32_t read_ahead_entries(Encoder& encoder, PyObject* dict, Py_ssize_t* position) {
  if (!kFreeThreaded || !room_for_run(encoder)) return 0;
  ReadAhead run[kRunLength];
  uint32_t count = 0;
  PyObject *key, *value;
  for (Py_ssize_t before = *position; count < kRunLength && private_api::dict_next(dict, position, &key, &value); before = *position) {
    run[count++] = {Py_NewRef(key), Py_NewRef(value), before};
  }
  push_run(encoder, run, count);
  return count;
}

// An exact list or tuple of `length` items, at most kFlatPassLimit.
[[gnu::always_inline]] inline EncodeStep write_flat_sequence(Encoder& encoder, PyObject* sequence,
                                                             ContainerFrame::Kind kind, Py_ssize_t length) {
  OutputBuffer& out = encoder.output;
  const bool is_list = kind == ContainerFrame::Kind::List;
  Py_ssize_t written = 0, end = 0;
  uint32_t read_ahead = 0;
  bool failed = !out.push_byte('[');
  if (!failed) {
    Py_BEGIN_CRITICAL_SECTION(sequence);
    // Never past the length when the list was opened, nor past its current end.
    const Py_ssize_t size = is_list ? PyList_GET_SIZE(sequence) : length;
    end = size < length ? size : length;
    PyObject* const* items = is_list ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                                     : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
    for (; written < end; ++written) {
      PyObject* item = items[written];
      const PlainValue plain = classify_plain(encoder, item);
      if (plain.kind == PlainValue::Kind::No) {
        if (is_list) read_ahead = read_ahead_items(encoder, items, written, end);
        break;
      }
      if (!(written == 0 || out.push_byte(',')) || !write_plain(out, item, plain)) {
        failed = true;
        break;
      }
    }
    Py_END_CRITICAL_SECTION();
  }
  if (failed) return encoder.error.out_of_memory(), kFailed;
  if (written == end) return done_if(write_byte(encoder, ']'));
  return open_after_flat_pass(encoder, sequence, kind, length, {written, read_ahead, written + read_ahead});
}

// An exact dict of `length` entries, at most kFlatPassLimit.
[[gnu::always_inline]] inline EncodeStep write_flat_dict(Encoder& encoder, PyObject* dict, Py_ssize_t length) {
  OutputBuffer& out = encoder.output;
  Py_ssize_t written = 0, position = 0;
  uint32_t read_ahead = 0;
  bool failed = !out.push_byte('{'), ended = false;
  if (!failed) {
    Py_BEGIN_CRITICAL_SECTION(dict);
    // A dict of another size by now is left to the general path, which tells what changed.
    if (PyDict_GET_SIZE(dict) == length) {
      for (;;) {
        const Py_ssize_t before = position;
        PyObject *key, *value;
        if (!private_api::dict_next(dict, &position, &key, &value)) {
          ended = true;
          break;
        }
        const PlainValue plain = is_plain_key(key) ? classify_plain(encoder, value) : PlainValue{PlainValue::Kind::No, 0};
        if (plain.kind == PlainValue::Kind::No) {
          position = before;
          read_ahead = read_ahead_entries(encoder, dict, &position);
          break;
        }
        if (!write_ascii_key(out, key, written == 0) || !write_plain(out, value, plain)) {
          failed = true;
          break;
        }
        ++written;
      }
    }
    Py_END_CRITICAL_SECTION();
  }
  if (failed) return encoder.error.out_of_memory(), kFailed;
  if (ended && written == length) return done_if(write_byte(encoder, '}'));
  return open_after_flat_pass(encoder, dict, ContainerFrame::Kind::Dict, length, {written, read_ahead, position});
}

[[gnu::always_inline]] inline EncodeStep open_exact(Encoder& encoder, PyObject* container, ContainerFrame::Kind kind,
                                                    Py_ssize_t length) {
  // A container at the depth limit goes the general way, which refuses it, and so does one that is
  // open already (emptied or refilled since), which the general way reports as a cycle.
  if (length == 0 || length > kFlatPassLimit || encoder.work_stack.size() >= kMaxNestingDepth ||
      may_be_open(encoder, container)) {
    return open_container(encoder, container, kind, length);
  }
  if (kind == ContainerFrame::Kind::Dict) return write_flat_dict(encoder, container, length);
  return write_flat_sequence(encoder, container, kind, length);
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
  const unsigned long flags = type->tp_flags;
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
  return {EncodeStep::Kind::Unsupported, Py_NewRef(reinterpret_cast<PyObject*>(type))};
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
  if (result == nullptr) return encoder.error.take(), kFailed;
  const EncodeStep replaced = encode_value(encoder, result);
  Py_DECREF(result);
  if (replaced.kind == EncodeStep::Kind::Opened && encoder.detects_cycles) {
    // The result is open, its entry above the hooked value's: both stay ancestors until the
    // result is closed (close_container), so that neither can be written inside it.
    if (!encoder.hooked_values.push({held.get(), encoder.work_stack.size()})) return encoder.error.out_of_memory(), kFailed;
    (void)held.release();
    return replaced;
  }
  leave_container(encoder);
  if (replaced.kind == EncodeStep::Kind::Unsupported) return fail_unsupported(encoder, replaced.type);
  return replaced;
}

[[gnu::always_inline]] inline EncodeStep encode_or_hook(Encoder& encoder, PyObject* value) {
  const EncodeStep step = encode_value(encoder, value);
  if (step.kind != EncodeStep::Kind::Unsupported) [[likely]] return step;
  return encode_with_hook(encoder, value, step.type);
}

// Writes the items of the container on top of the work stack, each after its separator (and
// for a dict its key), until one opens a container of its own (Opened), the container ends
// (Done, its frame popped) or something fails. The separator is written only once the next item
// is known to exist. The frame stays where it is for the whole loop: the work stack only grows
// when an item opens a container, which ends the loop.
[[gnu::always_inline]] inline EncodeStep resume_sequence(Encoder& encoder, ContainerFrame& frame) {
  for (;;) {
    const SequenceItem item = fetch_sequence_item(encoder, frame);
    if (item.status != SequenceItem::Status::Item) [[unlikely]] {
      if (item.status == SequenceItem::Status::Written) continue;
      if (item.status == SequenceItem::Status::End) return close_container(encoder, ']');
      return kFailed;
    }
    if (!item.first && !write_byte(encoder, ',')) {
      release(item);
      return kFailed;
    }
    const EncodeStep step = encode_or_hook(encoder, item.object);
    release(item);
    if (step.kind != EncodeStep::Kind::Done) return step;
  }
}

[[gnu::always_inline]] inline EncodeStep resume_dict(Encoder& encoder, ContainerFrame& frame) {
  for (;;) {
    PyObject *key, *value;
    bool owned, first;
    const DictStep dict_state = fetch_dict_entry(encoder, frame, &key, &value, &owned, &first);
    if (dict_state != DictStep::Entry) [[unlikely]] {
      if (dict_state == DictStep::Written) continue;
      if (dict_state == DictStep::End) return close_container(encoder, '}');
      if (dict_state == DictStep::Failed) return kFailed;
      return fail_dict_changed(encoder, dict_state), kFailed;
    }
    const bool written = is_plain_key(key) ? write_ascii_key(encoder.output, key, first) || encoder.error.out_of_memory()
                                           : (first || write_byte(encoder, ',')) && write_key(encoder, key);
    if (owned) Py_DECREF(key);
    if (!written) {
      if (owned) Py_DECREF(value);
      return kFailed;
    }
    const EncodeStep step = encode_or_hook(encoder, value);
    if (owned) Py_DECREF(value);
    if (step.kind != EncodeStep::Kind::Done) return step;
  }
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
    const Py_ssize_t read = frame.kind == ContainerFrame::Kind::Dict ? frame.length - frame.items_left : frame.next;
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
  while (step.kind != EncodeStep::Kind::Failed) {
    if (encoder.work_stack.empty()) return true;
    ContainerFrame& frame = encoder.work_stack.top();
    step = frame.kind == ContainerFrame::Kind::Dict ? resume_dict(encoder, frame) : resume_sequence(encoder, frame);
  }
  return false;
}

}  // namespace tarvix::ser
