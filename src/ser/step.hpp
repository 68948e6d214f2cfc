// What the parts of the encoder share: the outcome of encoding one value, the build's kind, and
// the smallest writes (tokens, single bytes, strings), each reporting want of memory in the
// encoder's error.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ser/encoder.hpp"
#include "ser/string.hpp"
#include "ser/text.hpp"

namespace tarvix::ser {

// Without the interpreter lock another thread may change a list or dict, and drop what it held, at
// any moment; with the lock only Python code can, and where the encoder runs some it holds what it
// still needs (see the readers of each kind of container).
#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// The outcome of encoding one value: written completely (Done); a non-empty container opened,
// its frame now on top of the work stack (Opened), with in `object` the item to encode next when
// it is known already (its separator, and a dict value's key, written; owned when `owned`); no
// JSON form, with the value's type (owned) in `object` (Unsupported); or Failed, with the
// encoder's error set.
struct EncodeStep {
  enum class Kind : uint8_t { Done, Opened, Unsupported, Failed };
  Kind kind;
  bool owned;
  PyObject* object;
};

inline constexpr EncodeStep kDone{EncodeStep::Kind::Done, false, nullptr};
inline constexpr EncodeStep kOpened{EncodeStep::Kind::Opened, false, nullptr};
inline constexpr EncodeStep kFailed{EncodeStep::Kind::Failed, false, nullptr};

inline EncodeStep done_if(bool written) { return written ? kDone : kFailed; }

[[gnu::always_inline]] inline bool write_token(Encoder& encoder, const char* token, size_t length) {
  if (!encoder.output.append_bytes(token, length)) return encoder.error.out_of_memory();
  return true;
}

[[gnu::always_inline]] inline bool write_byte(Encoder& encoder, uint8_t byte) {
  if (!encoder.output.push_byte(byte)) return encoder.error.out_of_memory();
  return true;
}

// Releases a reference the encoder owned while the encode goes on. When it is the last, the
// object's finalizer, or that of something it held, may run Python code that changes the
// containers being written, so it counts as a call that may run Python code (python_calls).
[[gnu::always_inline]] inline void release(Encoder& encoder, PyObject* object) {
  if (Py_REFCNT(object) == 1) [[unlikely]] ++encoder.python_calls;
  Py_DECREF(object);
}

// Releases a reference while the item that `step` hands over waits, borrowed, to be encoded. A
// release that is the last may run a finalizer, which could take that item out of its container
// and free it: the step then takes a reference of its own to the item first. On the free-threaded
// build the only items handed over borrowed are a tuple's, which its frame holds and which no
// code can take out of it.
[[gnu::always_inline]] inline void release_keeping_item(Encoder& encoder, PyObject* object, EncodeStep& step) {
  if (!kFreeThreaded && Py_REFCNT(object) == 1 && step.object != nullptr && !step.owned) [[unlikely]] {
    Py_INCREF(step.object);
    step.owned = true;
  }
  release(encoder, object);
}

// The flags of a type, read as the interpreter reads them: on the free-threaded build it stores
// them atomically (setting __abstractmethods__, registering with an ABC) after the type is ready.
// The bits read here never change then, but the load must be atomic all the same.
[[gnu::always_inline]] inline unsigned long type_flags(PyTypeObject* type) {
#ifdef Py_GIL_DISABLED
  return _Py_atomic_load_ulong_relaxed(&type->tp_flags);
#else
  return type->tp_flags;
#endif
}

[[gnu::cold]] inline bool fail_surrogate(Encoder& encoder, PyObject* string) {
  Py_ssize_t size;
  if (PyUnicode_AsUTF8AndSize(string, &size) == nullptr) return encoder.error.take();
  return encoder.error.describe(PyExc_SystemError, PyUnicode_FromString("a str with a surrogate has a UTF-8 form"));
}

// A `str` (or an instance of a subclass) as a JSON string. One that holds a surrogate has no UTF-8
// form: the interpreter's own conversion is asked for it, to raise its UnicodeEncodeError.
[[gnu::always_inline]] inline bool write_string(Encoder& encoder, PyObject* string) {
  const size_t mark = encoder.output.length();
  const TextWrite written = write_str(encoder.output, string);
  if (written == TextWrite::Written) [[likely]] return true;
  if (written == TextWrite::OutOfMemory) return encoder.error.out_of_memory();
  encoder.output.truncate(mark);
  return fail_surrogate(encoder, string);
}

}  // namespace tarvix::ser
