// Writing numbers: integers in the 64-bit ranges by the module itself, beyond them through the
// interpreter's `str()`; floats as their shortest round-trip digits.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/memory.hpp"
#include "module/ref.hpp"
#include "ser/encode_error.hpp"

namespace tarvix::ser {

using OutputBuffer = ByteBuffer;

inline constexpr size_t kMaxU64Digits = 20;

// The decimal digits of `value`, written backwards ending at `end`; returns where they start.
inline char* format_u64_backwards(uint64_t value, char* end) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (value >= 100) {
    const unsigned pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    end -= 2;
    end[0] = kPairs[pair];
    end[1] = kPairs[pair + 1];
  }
  if (value >= 10) {
    end -= 2;
    end[0] = kPairs[value * 2];
    end[1] = kPairs[value * 2 + 1];
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

inline bool write_u64_digits(OutputBuffer& out, uint64_t value) {
  char digits[kMaxU64Digits];
  char* const end = digits + kMaxU64Digits;
  const char* start = format_u64_backwards(value, end);
  return out.append_bytes(start, static_cast<size_t>(end - start));
}

// The number of decimal digits: an estimate from the bit length (log10 2 is about 1233/4096),
// corrected by one comparison.
inline unsigned u64_digit_count(uint64_t value) {
  static constexpr uint64_t kPowers[20] = {0ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                           10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                           100000000000ull, 1000000000000ull, 10000000000000ull,
                                           100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                           100000000000000000ull, 1000000000000000000ull,
                                           10000000000000000000ull};
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(value | 1));
  const unsigned estimate = (bits * 1233) >> 12;  // digits - 1 or digits
  return estimate + (value >= kPowers[estimate] ? 1 : 0);
}

// A minus sign for negative values, then the magnitude's digits, written in place.
inline bool write_i64_digits(OutputBuffer& out, int64_t value) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const unsigned length = u64_digit_count(magnitude) + (negative ? 1 : 0);
  if (!out.reserve(length)) return false;
  char* text = reinterpret_cast<char*>(out.tail());
  format_u64_backwards(magnitude, text + length);
  if (negative) text[0] = '-';
  out.commit(length);
  return true;
}

// Integers outside -2**63 .. 2**64-1 are written as the interpreter's `str()` of the object.
[[gnu::noinline]] inline bool write_large_int(OutputBuffer& out, PyObject* value, EncodeError& error) {
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) return error.take();
  Py_ssize_t length;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (bytes == nullptr) return error.take();
  if (!out.append_bytes(bytes, static_cast<size_t>(length))) return error.out_of_memory();
  return true;
}

// Integers beyond one machine digit: the unsigned conversion, then the signed one (their range
// errors are expected and discarded), then the interpreter's `str()`.
[[gnu::noinline]] inline bool write_wide_int(OutputBuffer& out, PyObject* value, EncodeError& error) {
  const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value);
  if (as_unsigned != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
    if (!write_u64_digits(out, as_unsigned)) return error.out_of_memory();
    return true;
  }
  // Negative or at least 2**64: the range error is expected and discarded.
  PyErr_Clear();
  const long long as_signed = PyLong_AsLongLong(value);
  if (as_signed != -1 || !PyErr_Occurred()) {
    const uint64_t magnitude = 0 - static_cast<uint64_t>(as_signed);
    if (!out.push_byte('-') || !write_u64_digits(out, magnitude)) return error.out_of_memory();
    return true;
  }
  PyErr_Clear();
  return write_large_int(out, value, error);
}

// The value of an `int` stored in a single machine digit is read without a call; it is the value
// the conversions of `write_wide_int` would give.
inline bool write_json_int(OutputBuffer& out, PyObject* value, EncodeError& error) {
  const PyLongObject* integer = reinterpret_cast<const PyLongObject*>(value);
  if (PyUnstable_Long_IsCompact(integer)) {
    if (!write_i64_digits(out, PyUnstable_Long_CompactValue(integer))) return error.out_of_memory();
    return true;
  }
  return write_wide_int(out, value, error);
}

// The longest text a finite double takes: sign, 17 digits, point and "e-308", or sign, "0.",
// four zeros and 17 digits.
inline constexpr size_t kMaxFloatText = 25;

// Shortest round-trip digits laid out in fixed notation for decimal exponents -5 to 15 and in
// scientific notation otherwise. Returns the text's length; `value` must be finite.
inline size_t format_float(double value, char* text) {
  char* at = text;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >> 63) *at++ = '-';
  if ((bits << 1) == 0) {
    std::memcpy(at, "0.0", 3);
    return static_cast<size_t>(at + 3 - text);
  }
  // The shortest scientific form "d[.ddd]e±XX" gives the digits and the exponent.
  char scientific[32];
  const double magnitude = value < 0 ? -value : value;
  const auto result = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                    std::chars_format::scientific);
  char digits[17];
  size_t count = 0;
  const char* p = scientific;
  digits[count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[count++] = *p;
  }
  ++p;  // the 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p != result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const int n = static_cast<int>(count);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= n - 1) {
      std::memcpy(at, digits, count);
      at += count;
      std::memset(at, '0', static_cast<size_t>(exponent - n + 1));
      at += exponent - n + 1;
      std::memcpy(at, ".0", 2);
      at += 2;
    } else if (exponent >= 0) {
      std::memcpy(at, digits, static_cast<size_t>(exponent + 1));
      at += exponent + 1;
      *at++ = '.';
      std::memcpy(at, digits + exponent + 1, static_cast<size_t>(n - exponent - 1));
      at += n - exponent - 1;
    } else {
      *at++ = '0';
      *at++ = '.';
      std::memset(at, '0', static_cast<size_t>(-exponent - 1));
      at += -exponent - 1;
      std::memcpy(at, digits, count);
      at += count;
    }
  } else {
    *at++ = digits[0];
    if (n > 1) {
      *at++ = '.';
      std::memcpy(at, digits + 1, count - 1);
      at += count - 1;
    }
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    const unsigned absolute = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    char exponent_digits[3];
    char* const end = exponent_digits + 3;
    const char* start = format_u64_backwards(absolute, end);
    std::memcpy(at, start, static_cast<size_t>(end - start));
    at += end - start;
  }
  return static_cast<size_t>(at - text);
}

inline bool write_json_float(OutputBuffer& out, double value, EncodeError& error) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
    return error.describe(PyExc_ValueError, PyUnicode_FromString("non-finite floating point number"));
  }
  if (!out.reserve(kMaxFloatText)) return error.out_of_memory();
  out.commit(format_float(value, reinterpret_cast<char*>(out.tail())));
  return true;
}

}  // namespace tarvix::ser
