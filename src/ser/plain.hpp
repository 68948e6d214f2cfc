// Plain values: those whose JSON text takes no Python code, no lock and no allocation but the
// output's, and cannot fail but for want of memory. None, True, False, an exact int of at most
// kWideIntDigits digits (below 10**542), a finite exact float, an exact str without a surrogate,
// and an empty exact list, tuple or dict that is not open (one emptied while open is left to the
// general path, which reports the cycle).
//
// Most values are plain, and the readers of containers write runs of them in a tight loop; on
// the free-threaded build inside the container's critical section, where the container's
// reference keeps them alive. Anything else could run code that ends the section early (a nested
// lock that must wait suspends the outer one) or frees what the section protects. Another thread
// may fill an empty container at any moment; its size is read once, as a read under its lock
// would.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ser/encoder.hpp"
#include "ser/frames.hpp"
#include "ser/number.hpp"
#include "ser/string.hpp"
#include "ser/text.hpp"

namespace tarvix::ser {

enum class PlainWrite : uint8_t { Written, NotPlain, OutOfMemory };

// Writes `value`, after a comma when `comma`, if it is plain; writes nothing otherwise.
[[gnu::always_inline]] inline PlainWrite write_plain(const Encoder& encoder, OutputBuffer& out, PyObject* value,
                                                     bool comma) {
  constexpr PlainWrite kNoMemory = PlainWrite::OutOfMemory;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    uint64_t magnitude;
    bool negative;
    if (!read_int_magnitude(value, &magnitude, &negative)) [[unlikely]] {
      if (!is_wide_int(value)) return PlainWrite::NotPlain;
      if (comma && !out.push_byte(',')) return kNoMemory;
      return write_wide_int(out, value) ? PlainWrite::Written : kNoMemory;
    }
    if (!out.reserve(1 + kIntegerRoom)) return kNoMemory;
    uint8_t* at = out.tail();
    *at = ',';
    out.commit_to(put_integer(at + (comma ? 1 : 0), magnitude, negative));
    return PlainWrite::Written;
  }
  if (type == &PyUnicode_Type) {
    const size_t mark = out.length();
    if (comma && !out.push_byte(',')) return kNoMemory;
    if (PyUnicode_IS_COMPACT_ASCII(value)) [[likely]] {
      const bool written = write_json_string(out, static_cast<const uint8_t*>(PyUnicode_DATA(value)),
                                             static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
      return written ? PlainWrite::Written : kNoMemory;
    }
    const TextWrite written = write_str(out, value);
    if (written == TextWrite::Surrogate) {
      // Left to the general path, which raises the interpreter's error about it.
      out.truncate(mark);
      return PlainWrite::NotPlain;
    }
    return written == TextWrite::Written ? PlainWrite::Written : kNoMemory;
  }
  if (type == &PyFloat_Type) {
    const double number = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(number)) return PlainWrite::NotPlain;
    if (!out.reserve(1 + kFloatTextRoom)) return kNoMemory;
    uint8_t* at = out.tail();
    *at = ',';
    at += comma ? 1 : 0;
    out.commit_to(at + format_shortest(number, reinterpret_cast<char*>(at)));
    return PlainWrite::Written;
  }
  const char* token;
  size_t length;
  if (type == &PyBool_Type) {
    const bool truth = value == Py_True;
    token = truth ? ",true" : ",false";
    length = truth ? 4 : 5;
  } else if (value == Py_None) {
    token = ",null";
    length = 4;
  } else {
    Py_ssize_t size;
    if (type == &PyList_Type) {
      size = PyList_GET_SIZE(value);
      token = ",[]";
    } else if (type == &PyDict_Type) {
      size = PyDict_GET_SIZE(value);
      token = ",{}";
    } else if (type == &PyTuple_Type) {
      size = PyTuple_GET_SIZE(value);
      token = ",[]";
    } else {
      return PlainWrite::NotPlain;
    }
    if (size != 0 || may_be_open(encoder, value)) return PlainWrite::NotPlain;
    length = 2;
  }
  if (!comma) ++token;
  return out.append_bytes(token, length + (comma ? 1 : 0)) ? PlainWrite::Written : kNoMemory;
}

// A dict key that is exactly a str stored as compact ASCII: the only keys the plain runs write.
[[gnu::always_inline]] inline bool is_plain_key(PyObject* key) {
  return Py_TYPE(key) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(key);
}

// A key that is_plain_key, with the comma before it unless it is the first, and its colon. False
// for want of memory.
[[gnu::always_inline]] inline bool write_plain_key(OutputBuffer& out, PyObject* key, bool first) {
  const auto* bytes = static_cast<const uint8_t*>(PyUnicode_DATA(key));
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
  if (!out.reserve(kShortKeyRoom)) return false;
  if (write_short_key_reserved(out, bytes, length, !first)) return true;
  return (first || out.push_byte(',')) && write_json_string(out, bytes, length) && out.push_byte(':');
}

}  // namespace tarvix::ser
