// Writing numbers: integers in the 64-bit ranges by the module itself, beyond them through the
// interpreter's decimal conversion of `int`; floats as their shortest round-trip digits (float_format.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/adversary.hpp"
#include "module/ref.hpp"
#include "ser/encode_error.hpp"
#include "ser/float_format.hpp"
#include "ser/output_buffer.hpp"

namespace tarvix::ser {

namespace integer_detail {

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digit count of n < 2**32 from its bit length: for each bit length, the count of its smallest
// number in the upper half and, where a power of ten lies within the bit length, 2**32 less that
// power, so that adding n carries into the count exactly at the power.
inline constexpr auto kDigitCountSteps = [] {
  std::array<uint64_t, 32> steps{};
  uint64_t power = 10;
  int digits = 1;
  for (int bits = 0; bits < 32; ++bits) {
    const uint64_t low = uint64_t{1} << bits;
    while (power <= low) {
      power *= 10;
      ++digits;
    }
    const uint64_t high = uint64_t{2} << bits;
    steps[static_cast<size_t>(bits)] = (uint64_t(digits) << 32) + (power < high ? (uint64_t{1} << 32) - power : 0);
  }
  return steps;
}();

// The three or four digits of 100 <= n < 10000, as two pairs, the first digit dropped when it is a
// zero.
[[gnu::always_inline]] inline size_t write_four_digits(uint32_t n, char* out) {
  const uint32_t high = n / 100;
  const size_t skip = high < 10 ? 1 : 0;
  std::memcpy(out, kPairs + 2 * high + skip, 2);
  std::memcpy(out + 2 - skip, kPairs + 2 * (n - high * 100), 2);
  return 4 - skip;
}

[[gnu::always_inline]] inline int digit_count32(uint32_t n) {
  return static_cast<int>((n + kDigitCountSteps[static_cast<size_t>(31 - std::countl_zero(n | 1))]) >> 32);
}

}  // namespace integer_detail

// The decimal digits of n, written forwards from `out`; returns their count. Writes up to
// kDigitsRoom bytes: past the digits they are scratch. Up to four digits are looked up a pair at
// a time; longer numbers go as blocks of eight or sixteen digits converted on all lanes at once
// (float_format.hpp), which take fewer instructions than a pair at a time from five digits on,
// and ten digits as a pair above a block of eight, which measured faster than sixteen at once.
[[gnu::always_inline]] inline size_t write_integer(uint64_t n, char* out) {
  using namespace float_format_detail;
  using integer_detail::kPairs;
  if (n < 10) {
    *out = static_cast<char>('0' + n);
    return 1;
  }
  if (n < 100) {
    std::memcpy(out, kPairs + 2 * n, 2);
    return 2;
  }
  if (n < 10000) return integer_detail::write_four_digits(static_cast<uint32_t>(n), out);
  if (n < 100000000) {
    const int count = integer_detail::digit_count32(static_cast<uint32_t>(n));
    store_digits(out, eight_digits(static_cast<uint32_t>(n)), 8 - count);
    return static_cast<size_t>(count);
  }
  if (n < 10000000000ull) {
    // Nine or ten digits: one or two above a block of eight.
    const auto high = static_cast<uint32_t>(n / 100000000);
    const size_t skip = high < 10 ? 1 : 0;
    std::memcpy(out, kPairs + 2 * high + skip, 2);
    store_digits(out + 2 - skip, eight_digits(static_cast<uint32_t>(n - uint64_t{high} * 100000000)), 0);
    return 10 - skip;
  }
  constexpr uint64_t kSixteenDigits = 10000000000000000ull;
  size_t count = 0;
  if (n >= kSixteenDigits) {
    // One to four digits above a block of sixteen.
    const auto top = static_cast<uint32_t>(n / kSixteenDigits);  // below 1845
    if (top < 10) {
      *out = static_cast<char>('0' + top);
      count = 1;
    } else if (top < 100) {
      std::memcpy(out, kPairs + 2 * top, 2);
      count = 2;
    } else {
      count = integer_detail::write_four_digits(top, out);
    }
    n -= top * kSixteenDigits;
    out += count;
  }
  const size_t low_count = count > 0 ? 16 : static_cast<size_t>(decimal_digit_count(n));
  const SixteenDigits digits = sixteen_digits(n);
  store_digits(out, digits.first, static_cast<int>(16 - low_count));
  store_digits(out + low_count - 8, digits.second, 0);
  return count + low_count;
}

// The most bytes an integer's text below 2**64 in magnitude takes: a sign and twenty digits.
inline constexpr size_t kIntegerRoom = 1 + kDigitsRoom;

// The decimal digits of `magnitude`, with a minus sign before them when `negative`, at `at`, which
// has kIntegerRoom bytes of room; returns the end of the text.
[[gnu::always_inline]] inline uint8_t* put_integer(uint8_t* at, uint64_t magnitude, bool negative) {
  *at = '-';
  at += negative ? 1 : 0;
  return at + write_integer(magnitude, reinterpret_cast<char*>(at));
}

[[gnu::always_inline]] inline bool write_integer_digits(OutputBuffer& out, uint64_t magnitude, bool negative) {
  if (!out.reserve(kIntegerRoom)) return false;
  out.commit_to(put_integer(out.tail(), magnitude, negative));
  return true;
}

// Integers beyond kWideIntDigits digits are written as the decimal digits of their value, which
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
  if (!adversary::allows(adversary::Point::IntText, held.get())) return error.take();
  PyRef text = PyRef::steal(PyLong_Type.tp_repr(held.get()));
  if (!text) return error.take();
  Py_ssize_t length;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (bytes == nullptr) return error.take();
  if (!out.append_bytes(bytes, static_cast<size_t>(length))) return error.out_of_memory();
  return true;
}

// The sign and magnitude of an `int` (or of an instance of a subclass, which has the same layout)
// whose magnitude is below 2**64, read from its digits; false for a larger one. The layout is the
// interpreter's own: the digit count and the sign in `lv_tag`, 30 bits to a digit. This is the
// value that the interpreter's 64-bit conversions would give, without their calls or the range
// errors they raise and clear beyond 2**63.
static_assert(PyLong_SHIFT == 30, "the digits are read as 30-bit digits");
[[gnu::always_inline]] inline bool read_int_magnitude(PyObject* value, uint64_t* magnitude, bool* negative) {
  const auto& number = reinterpret_cast<const PyLongObject*>(value)->long_value;
  const uintptr_t tag = number.lv_tag;
  const uintptr_t count = tag >> _PyLong_NON_SIZE_BITS;
  const digit* digits = number.ob_digit;
  *negative = (tag & _PyLong_SIGN_MASK) == 2;
  if (count <= 1) [[likely]] {
    // Zero has no digit.
    *magnitude = count == 0 ? 0 : digits[0];
    return true;
  }
  if (count == 2) {
    *magnitude = digits[0] | uint64_t{digits[1]} << 30;
    return true;
  }
  if (count > 3 || digits[2] >= 16) return false;
  *magnitude = digits[0] | uint64_t{digits[1]} << 30 | uint64_t{digits[2]} << 60;
  return true;
}

// The most 30-bit digits of an integer whose decimal digits are made here: below 10**542, so
// fewer than the interpreter's limit on the digits of int() to text, which is never set below 640.
inline constexpr size_t kWideIntDigits = 60;

// Whether an integer that read_int_magnitude refused is one that write_wide_int writes.
[[gnu::always_inline]] inline bool is_wide_int(PyObject* value) {
  return (reinterpret_cast<const PyLongObject*>(value)->long_value.lv_tag >> _PyLong_NON_SIZE_BITS) <= kWideIntDigits;
}

// An integer of 2**64 or more in magnitude, of at most kWideIntDigits digits: its 30-bit digits,
// most significant first, folded into limbs of nine decimal digits, least significant first (the
// interpreter's own method, with no object made), then written from the top limb down.
[[gnu::noinline]] inline bool write_wide_int(OutputBuffer& out, PyObject* value) {
  const auto& number = reinterpret_cast<const PyLongObject*>(value)->long_value;
  const size_t digit_count = number.lv_tag >> _PyLong_NON_SIZE_BITS;
  constexpr uint32_t kLimb = 1000000000;
  uint32_t limbs[kWideIntDigits + 2];  // 30 bits make at most one limb more than they take
  size_t limb_count = 0;
  for (size_t i = digit_count; i-- > 0;) {
    uint64_t carry = number.ob_digit[i];
    for (size_t j = 0; j < limb_count; ++j) {
      const uint64_t folded = (uint64_t{limbs[j]} << PyLong_SHIFT) | carry;
      carry = folded / kLimb;
      limbs[j] = static_cast<uint32_t>(folded - carry * kLimb);
    }
    for (; carry != 0; carry /= kLimb) limbs[limb_count++] = static_cast<uint32_t>(carry % kLimb);
  }
  if (!out.reserve(1 + kDigitsRoom + 9 * limb_count)) return false;
  uint8_t* at = out.tail();
  *at = '-';
  at += (number.lv_tag & _PyLong_SIGN_MASK) == 2 ? 1 : 0;
  at += write_integer(limbs[limb_count - 1], reinterpret_cast<char*>(at));
  for (size_t j = limb_count - 1; j-- > 0;) {
    const uint32_t top = limbs[j] / 100000000;
    *at = static_cast<uint8_t>('0' + top);
    float_format_detail::store_digits(reinterpret_cast<char*>(at + 1), float_format_detail::eight_digits(limbs[j] - top * 100000000), 0);
    at += 9;
  }
  out.commit_to(at);
  return true;
}

// Writes an integer's digits. One beyond kWideIntDigits digits goes through the interpreter's
// decimal conversion, which is counted in `python_calls` as a call that may run Python code.
[[gnu::always_inline]] inline bool write_json_int(OutputBuffer& out, PyObject* value, EncodeError& error,
                                                  uint64_t& python_calls) {
  uint64_t magnitude;
  bool negative;
  if (read_int_magnitude(value, &magnitude, &negative)) [[likely]] {
    if (!write_integer_digits(out, magnitude, negative)) return error.out_of_memory();
    return true;
  }
  if (is_wide_int(value)) {
    if (!write_wide_int(out, value)) return error.out_of_memory();
    return true;
  }
  ++python_calls;
  return write_large_int(out, value, error);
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
