// What the parts of the encoder share: the outcome of encoding one value, the build's kind, and
// the smallest writes (tokens, single bytes, strings), each reporting want of memory in the
// encoder's error.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ser/encoder.hpp"
#include "ser/string.hpp"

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

}  // namespace tarvix::ser
