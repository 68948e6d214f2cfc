// Reading one JSON number: `decode_number` makes an `int` or a `float`, `validate_number` only
// checks. Both scan with one grammar and fail at the same positions.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "de/cursor.hpp"
#include "de/error.hpp"
#include "de/float_parse.hpp"
#include "de/long_decimal.hpp"
#include "module/adversary.hpp"

namespace tarvix::de {

struct NumberToken {
  const uint8_t* begin;
  const uint8_t* end;
  bool negative;
  bool is_float;
  // All digits of the integer part and the fraction, read as one decimal integer: exact when
  // there are at most 19 of them (it wraps beyond).
  uint64_t significand;
  size_t digit_count;
  // Float shape: the written exponent minus the number of fraction digits.
  int64_t exponent10;
};

// A written exponent stops growing from here on (it stays below 10^18): so far out that no count
// of digits that fits in memory can bring it back into range, and far from wrapping when one is
// added to it.
inline constexpr int64_t kSaturatedExponent = 100'000'000'000'000'000;

// Moves past a run of digits, adding them to `significand` (which wraps beyond 19 digits). While
// eight bytes remain they are read as one word: the digits among them up to the first other
// byte are added at once, the word filled with zero digits in front of them.
[[gnu::always_inline]] inline const uint8_t* take_digits(const uint8_t* at, const uint8_t* end, uint64_t& significand) {
  if constexpr (std::endian::native == std::endian::little) {
    static constexpr uint64_t kPowers[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    constexpr uint64_t kZeros = 0x3030303030303030ull;
    while (end - at >= 8) {
      uint64_t word;
      std::memcpy(&word, at, 8);
      const unsigned count = leading_digit_count(word);
      if (count == 8) {
        significand = significand * 100000000 + parse_eight_digits_word(word);
        at += 8;
        continue;
      }
      if (count != 0) {
        const unsigned shift = 8 * (8 - count);
        significand = significand * kPowers[count] + parse_eight_digits_word((word << shift) | (kZeros >> (64 - shift)));
      }
      return at + count;
    }
  }
  while (at != end && is_digit(*at)) significand = significand * 10 + (*at++ - '0');
  return at;
}

// Scans the number at the cursor (a minus sign or a digit) and leaves the cursor at the first
// byte that cannot continue it. Failure positions: one past a byte that should have been a
// digit, or the end of the input.
[[gnu::always_inline]] inline bool scan_number(InputCursor& cursor, NumberToken& token, DecodeError& error) {
  const uint8_t* at = cursor.next;
  const uint8_t* const end = cursor.end;
  token.begin = at;
  token.negative = *at == '-';
  token.is_float = false;
  if (token.negative) {
    if (++at == end) {
      cursor.next = end;
      return fail(error, DecodeErrorKind::UnexpectedEof);
    }
  }
  const uint8_t first = *at++;
  if (!is_digit(first)) {
    cursor.next = at;
    return fail(error, DecodeErrorKind::ExpectedDecimalDigit);
  }
  const uint8_t* digits = at - 1;
  uint64_t significand = first - '0';
  if (first != '0') at = take_digits(at, end, significand);
  size_t digit_count = static_cast<size_t>(at - digits);
  int64_t exponent10 = 0;

  // Moves past the first digit of a fraction or an exponent; fails when it is not one.
  auto expect_digit = [&]() {
    if (at == end) {
      cursor.next = end;
      return fail(error, DecodeErrorKind::UnexpectedEof);
    }
    if (!is_digit(*at++)) {
      cursor.next = at;
      return fail(error, DecodeErrorKind::ExpectedDecimalDigit);
    }
    return true;
  };
  if (at != end && *at == '.') {
    ++at;
    if (!expect_digit()) return false;
    digits = at - 1;
    significand = significand * 10 + (at[-1] - '0');
    at = take_digits(at, end, significand);
    const size_t fraction_digits = static_cast<size_t>(at - digits);
    digit_count += fraction_digits;
    exponent10 = -static_cast<int64_t>(fraction_digits);
    token.is_float = true;
  }
  if (at != end && (*at | 0x20) == 'e') {
    ++at;
    bool negative_exponent = false;
    if (at != end && (*at == '+' || *at == '-')) negative_exponent = *at++ == '-';
    if (!expect_digit()) return false;
    int64_t written = at[-1] - '0';
    while (at != end && is_digit(*at)) {
      if (written < kSaturatedExponent) written = written * 10 + (*at - '0');
      ++at;
    }
    exponent10 += negative_exponent ? -written : written;
    token.is_float = true;
  }
  token.significand = significand;
  token.digit_count = digit_count;
  token.exponent10 = exponent10;
  token.end = at;
  cursor.next = at;
  return true;
}

// The digits of a token less the zeros before its first other digit, which add nothing to its
// significand: a number below one has them ("0.000123"), and they do not make it inexact.
[[gnu::noinline]] inline size_t significant_digit_count(const NumberToken& token) {
  return token.digit_count - first_significant_digit(token.begin + (token.negative ? 1 : 0), token.end).zeros_before;
}

// What the fast path cannot settle: the interpreter's correctly rounded conversion. It reads a
// token of at most kKeptDigits digits itself, and exactly the token: what follows a number in a
// document cannot continue it, and the document's buffer ends with a NUL. A longer one, which
// may pass the interpreter's own limit on the digits, is shortened to a text that rounds the same.
[[gnu::noinline]] inline bool convert_long_float(const NumberToken& token, double& value, DecodeError& error) {
  const char* text = reinterpret_cast<const char*>(token.begin);
  DecimalText shortened;
  if (token.digit_count > kKeptDigits) {
    switch (shorten_decimal(token.begin + (token.negative ? 1 : 0), token.end, token.digit_count, token.exponent10,
                            token.negative, shortened)) {
      case DecimalRange::Zero:
        value = token.negative ? -0.0 : 0.0;
        return true;
      case DecimalRange::TooLarge:
        return fail(error, DecodeErrorKind::InvalidNumber);
      case DecimalRange::Text:
        text = shortened.bytes;
        break;
    }
  }
  char* end = nullptr;
  value = PyOS_string_to_double(text, &end, nullptr);
  if (value == -1.0 && PyErr_Occurred()) return fail_pending(error);
  // Too large for a float: the conversion gives an infinity.
  if ((std::bit_cast<uint64_t>(value) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
    return fail(error, DecodeErrorKind::InvalidNumber);
  }
  return true;
}

// The float a token of float shape denotes, correctly rounded; fails with InvalidNumber when it
// is too large for binary64. Underflow rounds to a subnormal or a zero of the token's sign.
inline bool convert_float(const NumberToken& token, double& value, DecodeError& error) {
  if ((token.digit_count <= 19 || significant_digit_count(token) <= 19) &&
      fast_float_from_decimal(token.significand, token.exponent10, token.negative, value)) {
    return true;
  }
  return convert_long_float(token, value, error);
}

// Integers beyond 64 bits go through the interpreter's own text conversion, so its limit on the
// number of digits applies.
[[gnu::noinline]] inline PyObject* convert_large_integer(const NumberToken& token, DecodeError& error) {
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(token.begin),
                                                        token.end - token.begin));
  if (!text) {
    fail_pending(error);
    return nullptr;
  }
  PyObject* integer =
      adversary::allows(adversary::Point::IntText, text.get()) ? PyLong_FromUnicodeObject(text.get(), 10) : nullptr;
  if (integer == nullptr) fail_pending(error);
  return integer;
}

// The most digits of an integer converted here rather than by the interpreter: their value fits
// in 128 bits, and the interpreter's limit on the digits of int() is never below 640.
inline constexpr size_t kWideIntegerDigits = 38;

// Integers of 20 to kWideIntegerDigits digits beyond the 64-bit ranges: the value is read into 128
// bits and handed to the interpreter as its 30-bit digits, one object made and no text.
[[gnu::noinline]] inline PyObject* convert_wide_integer(const NumberToken& token, DecodeError& error) {
  const uint8_t* at = token.begin + (token.negative ? 1 : 0);
  uint64_t high = 0, low = 0;
  // The digits beyond the last 19, then those 19.
  const uint8_t* low_digits = token.end - 19;
  for (; at != low_digits; ++at) high = high * 10 + (*at - '0');
  for (; at != token.end; ++at) low = low * 10 + (*at - '0');
  unsigned __int128 magnitude = static_cast<unsigned __int128>(high) * 10000000000000000000ull + low;
  digit parts[5];
  Py_ssize_t count = 0;
  for (; magnitude != 0; magnitude >>= PyLong_SHIFT) parts[count++] = static_cast<digit>(magnitude & PyLong_MASK);
  void* storage;
  PyLongWriter* writer = PyLongWriter_Create(token.negative, count, &storage);
  if (writer == nullptr) {
    fail_pending(error);
    return nullptr;
  }
  std::memcpy(storage, parts, static_cast<size_t>(count) * sizeof(digit));
  PyObject* integer = PyLongWriter_Finish(writer);
  if (integer == nullptr) fail_pending(error);
  return integer;
}

inline PyObject* convert_integer(const NumberToken& token, DecodeError& error) {
  PyObject* integer;
  const uint64_t magnitude = token.significand;
  if (token.digit_count <= 19) {
    if (!token.negative) {
      integer = PyLong_FromUnsignedLongLong(magnitude);
    } else if (magnitude <= uint64_t{1} << 63) {
      integer = PyLong_FromLongLong(static_cast<long long>(0 - magnitude));
    } else {
      return convert_wide_integer(token, error);
    }
  } else if (token.digit_count <= kWideIntegerDigits) {
    return convert_wide_integer(token, error);
  } else {
    return convert_large_integer(token, error);
  }
  if (integer == nullptr) fail_pending(error);
  return integer;
}

// Most numbers are integers of a few digits. One of at most seven digits, with eight bytes
// left to read as a word, is the run of digits at the start of the word, ended by a byte that
// cannot continue a number; its value comes from the word at once. Others, and "0" followed by
// digits (which the grammar ends after the zero), take the general scan.
[[gnu::always_inline]] inline bool short_integer(InputCursor& cursor, bool negative, long* value) {
  const uint8_t* at = cursor.next + (negative ? 1 : 0);
  if constexpr (std::endian::native == std::endian::little) {
    if (cursor.end - at < 8) return false;
    uint64_t word;
    std::memcpy(&word, at, 8);
    const unsigned count = leading_digit_count(word);
    if (count == 0 || count == 8) return false;
    const uint8_t after = at[count];
    if (after == '.' || (after | 0x20) == 'e' || (count > 1 && (word & 0xFF) == '0')) return false;
    constexpr uint64_t kZeros = 0x3030303030303030ull;
    const unsigned shift = 8 * (8 - count);
    const long magnitude = parse_eight_digits_word((word << shift) | (kZeros >> (64 - shift)));
    *value = negative ? -magnitude : magnitude;
    cursor.next = at + count;
    return true;
  }
  return false;
}

// A new `int` or `float` for the number at the cursor, or null with the failure in `error`.
inline PyObject* decode_number(InputCursor& cursor, DecodeError& error) {
  long short_value;
  if (short_integer(cursor, *cursor.next == '-', &short_value)) {
    PyObject* integer = PyLong_FromLong(short_value);
    if (integer == nullptr) fail_pending(error);
    return integer;
  }
  NumberToken token;
  if (!scan_number(cursor, token, error)) return nullptr;
  if (!token.is_float) return convert_integer(token, error);
  double value;
  if (!convert_float(token, value, error)) return nullptr;
  PyObject* number = PyFloat_FromDouble(value);
  if (number == nullptr) fail_pending(error);
  return number;
}

// Integers of any length are accepted; floats are converted only to refuse infinity.
inline bool validate_number(InputCursor& cursor, DecodeError& error) {
  NumberToken token;
  if (!scan_number(cursor, token, error)) return false;
  if (!token.is_float) return true;
  double value;
  return convert_float(token, value, error);
}

}  // namespace tarvix::de
