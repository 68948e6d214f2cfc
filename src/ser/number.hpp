// Writing numbers: integers in the 64-bit ranges by the module itself, beyond them through the
// interpreter's decimal conversion of `int`; floats as their shortest round-trip digits (float_format.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/ref.hpp"
#include "ser/encode_error.hpp"
#include "ser/float_format.hpp"
#include "ser/output_buffer.hpp"

namespace tarvix::ser {

// The decimal digits of n, written forwards from `out`; returns their count (writes up to 20
// bytes). Integers in documents are mostly short: one or two digits are looked up at once, and
// longer ones go two digits at a time from the last, which measured faster for them than the
// eight-digit blocks that long float significands use (those take the longest integers).
[[gnu::always_inline]] inline size_t write_integer(uint64_t n, char* out) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  if (n < 10) {
    *out = static_cast<char>('0' + n);
    return 1;
  }
  if (n < 100) {
    std::memcpy(out, kPairs + 2 * n, 2);
    return 2;
  }
  if (n >= 10000000000000000ull) return write_digits(n, out);
  const size_t count = static_cast<size_t>(decimal_digit_count(n));
  char* at = out + count;
  while (n >= 100) {
    const uint64_t pair = n % 100;
    n /= 100;
    at -= 2;
    std::memcpy(at, kPairs + 2 * pair, 2);
  }
  if (n >= 10) {
    std::memcpy(out, kPairs + 2 * n, 2);
  } else {
    *out = static_cast<char>('0' + n);
  }
  return count;
}

// The decimal digits of an unsigned 64-bit integer, with a minus sign before them when
// `negative`, written in place.
[[gnu::always_inline]] inline bool write_integer_digits(OutputBuffer& out, uint64_t magnitude, bool negative) {
  if (!out.reserve(1 + kDigitsRoom)) return false;
  char* text = reinterpret_cast<char*>(out.tail());
  if (negative) *text = '-';
  out.commit((negative ? 1 : 0) + write_integer(magnitude, text + (negative ? 1 : 0)));
  return true;
}

inline bool write_u64_digits(OutputBuffer& out, uint64_t value) { return write_integer_digits(out, value, false); }

[[gnu::always_inline]] inline bool write_i64_digits(OutputBuffer& out, int64_t value) {
  return value < 0 ? write_integer_digits(out, 0 - static_cast<uint64_t>(value), true)
                   : write_integer_digits(out, static_cast<uint64_t>(value), false);
}

// Integers outside -2**63 .. 2**64-1 are written as the decimal digits of their value, which
// `int.__repr__` gives for any instance of an int subclass too: the text never comes from a method
// that a subclass overrides, so it is always a JSON number of the same value. The interpreter's
// limit on the digits of that conversion applies, with its own ValueError.
//
// The conversion can run Python code: it checks for signals as it goes, which also runs a pending
// garbage collection (and so finalizers), and it hands the largest values to the `_pylong`
// module. That code may drop the list item or dict value the encoder borrowed, so the integer is
// held until its digits have been read.
[[gnu::noinline]] inline bool write_large_int(OutputBuffer& out, PyObject* value, EncodeError& error) {
  const PyRef held = PyRef::borrow(value);
  PyRef text = PyRef::steal(PyLong_Type.tp_repr(held.get()));
  if (!text) return error.take();
  Py_ssize_t length;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (bytes == nullptr) return error.take();
  if (!out.append_bytes(bytes, static_cast<size_t>(length))) return error.out_of_memory();
  return true;
}

// Integers beyond one machine digit: the unsigned conversion, then the signed one (their range
// errors are expected and discarded), then the interpreter's decimal conversion, which is counted
// in `python_calls` as a call that may run Python code.
[[gnu::noinline]] inline bool write_wide_int(OutputBuffer& out, PyObject* value, EncodeError& error,
                                             uint64_t& python_calls) {
  const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value);
  if (as_unsigned != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
    if (!write_u64_digits(out, as_unsigned)) return error.out_of_memory();
    return true;
  }
  // Negative or at least 2**64: the range error is expected and discarded.
  PyErr_Clear();
  const long long as_signed = PyLong_AsLongLong(value);
  if (as_signed != -1 || !PyErr_Occurred()) {
    if (!write_i64_digits(out, as_signed)) return error.out_of_memory();
    return true;
  }
  PyErr_Clear();
  ++python_calls;
  return write_large_int(out, value, error);
}

// The value of an `int` stored in a single machine digit is read without a call; it is the value
// the conversions of `write_wide_int` would give.
[[gnu::always_inline]] inline bool write_json_int(OutputBuffer& out, PyObject* value, EncodeError& error,
                                                  uint64_t& python_calls) {
  const PyLongObject* integer = reinterpret_cast<const PyLongObject*>(value);
  if (PyUnstable_Long_IsCompact(integer)) {
    if (!write_i64_digits(out, PyUnstable_Long_CompactValue(integer))) return error.out_of_memory();
    return true;
  }
  return write_wide_int(out, value, error, python_calls);
}

// A finite float's shortest digits; false for want of memory.
[[gnu::always_inline]] inline bool write_finite_float(OutputBuffer& out, double value) {
  if (!out.reserve(kFloatTextRoom)) return false;
  out.commit(format_shortest(value, reinterpret_cast<char*>(out.tail())));
  return true;
}

inline bool write_json_float(OutputBuffer& out, double value, EncodeError& error) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
    return error.describe(PyExc_ValueError, PyUnicode_FromString("non-finite floating point number"));
  }
  if (!write_finite_float(out, value)) return error.out_of_memory();
  return true;
}

}  // namespace tarvix::ser
