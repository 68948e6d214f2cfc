// Decimal numbers of any length reduced to a short text that rounds to the same binary64 value.
// Only the first 768 significant digits of a decimal can decide its rounding: no point halfway
// between two doubles (nor the bound between the largest one and infinity) has more than 767. Of
// the digits after those kept, all that matters is whether one of them is nonzero, which a last
// nonzero digit (a sticky digit) stands for: it places the text on the same side of every halfway
// point as the whole number, and never on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "de/cursor.hpp"

namespace tarvix::de {

inline constexpr size_t kKeptDigits = 800;

// The text is 0.D...De<exponent>, its value in [10^(exponent - 1), 10^exponent). Beyond these
// bounds every such value is out of range and is settled without the text: from 10^310 on it is
// above the largest double, below 10^-330 under half the smallest subnormal.
inline constexpr int64_t kLargestTextExponent = 310;
inline constexpr int64_t kSmallestTextExponent = -330;

enum class DecimalRange : uint8_t { Zero, TooLarge, Text };

struct DecimalText {
  // The sign, "0.", the kept digits, the sticky digit, "e-330" and the NUL.
  char bytes[1 + 2 + kKeptDigits + 1 + 5 + 1];
};

// Past a run of zero digits, eight at a time while eight bytes remain.
inline const uint8_t* skip_zero_digits(const uint8_t* at, const uint8_t* end) {
  constexpr uint64_t kZeros = 0x3030303030303030ull;
  for (uint64_t word; end - at >= 8 && (std::memcpy(&word, at, 8), word == kZeros);) at += 8;
  while (at != end && *at == '0') ++at;
  return at;
}

struct FirstSignificantDigit {
  const uint8_t* at;  // the first nonzero digit, or the byte after the digits when there is none
  size_t zeros_before;
};

// From `digits` (a digit of a number's significand, or its point), past the zeros and the point
// that may stand among them.
inline FirstSignificantDigit first_significant_digit(const uint8_t* digits, const uint8_t* end) {
  const uint8_t* at = skip_zero_digits(digits, end);
  size_t zeros = static_cast<size_t>(at - digits);
  if (at != end && *at == '.') {
    const uint8_t* const fraction = at + 1;
    at = skip_zero_digits(fraction, end);
    zeros += static_cast<size_t>(at - fraction);
  }
  return {at, zeros};
}

// The text for the number whose digits (integer part, point and fraction) start at `digits`, its
// exponent, if any, ending at `end`: `digit_count` digits read as one integer, times
// 10^`exponent10`. Zero and TooLarge leave the text unwritten.
inline DecimalRange shorten_decimal(const uint8_t* digits, const uint8_t* end, size_t digit_count, int64_t exponent10,
                                    bool negative, DecimalText& text) {
  const FirstSignificantDigit first = first_significant_digit(digits, end);
  if (first.at == end || !is_digit(*first.at)) return DecimalRange::Zero;
  // The significant digits read as one integer have digit_count - zeros_before digits, so the value
  // is 0.D... times 10 to the power of that count plus exponent10. Neither term can reach 2^62
  // (the exponent saturates below 10^18, and no input has 2^57 bytes), so nothing wraps.
  const int64_t exponent = static_cast<int64_t>(digit_count - first.zeros_before) + exponent10;
  if (exponent > kLargestTextExponent) return DecimalRange::TooLarge;
  if (exponent < kSmallestTextExponent) return DecimalRange::Zero;

  char* out = text.bytes;
  if (negative) *out++ = '-';
  *out++ = '0';
  *out++ = '.';
  const char* const kept_end = out + kKeptDigits;
  const uint8_t* at = first.at;
  for (; at != end && out != kept_end; ++at) {
    if (is_digit(*at)) {
      *out++ = static_cast<char>(*at);
    } else if (*at != '.') {
      break;
    }
  }
  const uint8_t* const after_zeros = first_significant_digit(at, end).at;
  if (after_zeros != end && is_digit(*after_zeros)) *out++ = '1';
  *out++ = 'e';
  uint64_t magnitude = static_cast<uint64_t>(exponent);
  if (exponent < 0) {
    *out++ = '-';
    magnitude = static_cast<uint64_t>(-exponent);
  }
  char reversed[3];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count != 0) *out++ = reversed[--count];
  *out = '\0';
  return DecimalRange::Text;
}

}  // namespace tarvix::de
