// An independent reference for the float text: the digits of the C++ library's shortest
// std::to_chars, re-read and laid out by the same rules (fixed notation for decimal exponents -5
// to 15, scientific otherwise).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace unit {

// The longest reference text: sign, "0.", four zeros and 17 digits.
inline constexpr size_t kReferenceFloatText = 25;

// Shortest round-trip digits laid out in fixed notation for decimal exponents -5 to 15 and in
// scientific notation otherwise. Returns the text's length; `value` must be finite.
inline size_t reference_format_float(double value, char* text) {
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
    at += std::snprintf(at, 4, "%u", absolute);
  }
  return static_cast<size_t>(at - text);
}

}  // namespace unit
