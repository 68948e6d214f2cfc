// Binary64 to its shortest round-trip decimal, and that decimal laid out as text.
//
// The digits come from Jeon's Dragonbox method (a refinement of Giulietti's Schubfach): the
// rounding interval of the double, scaled by a power of ten chosen so that it holds between 10^2
// and 10^3 units, is computed with one 64 x 128-bit product against the rounded-up 128-bit
// significand of that power. If a multiple of 1000 units lies in the interval it gives the
// shortest digits (after dropping trailing zeros); otherwise the unit nearest to the value is
// the answer, found from the remainder and, rarely, one more product for its parity. Doubles
// whose significand field is zero have an interval twice as long below as above and are handled
// apart. All arithmetic is on 64-bit integers.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define TARVIX_FLOAT_FORMAT_SSE2 1
#endif

#include "de/pow10_table.hpp"

namespace tarvix::ser {

// value = significand * 10^exponent, with no trailing zero in the significand (at most 17 digits).
struct DecimalDigits {
  uint64_t significand;
  int exponent;
};

namespace float_format_detail {

using de::Uint128;

// floor(log10(2^e)) for |e| <= 2620.
constexpr int floor_log10_pow2(int e) { return (e * 315653) >> 20; }
// floor(log10(3/4 * 2^e)) for |e| <= 2936.
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 631305 - 261663) >> 21; }
using de::floor_log2_pow10;

// The 128-bit significand of 10^k rounded up: the truncated entry, plus one when inexact.
inline Uint128 pow10_rounded_up(int k) {
  const Uint128& entry = de::kPow10Significands[k - de::kPow10MinExponent];
  const uint64_t inexact = !de::pow10_is_exact(k);
  return {entry.high, entry.low + inexact};  // the generator checks that this never carries
}

// The upper 128 bits of the 192-bit product x * y.
inline Uint128 multiply_upper128(uint64_t x, Uint128 y) {
  Uint128 result = de::multiply_64x64(x, y.high);
  const uint64_t carry_in = de::multiply_64x64(x, y.low).high;
  result.low += carry_in;
  result.high += result.low < carry_in;
  return result;
}

// The lower 128 bits of the 192-bit product x * y.
inline Uint128 multiply_lower128(uint64_t x, Uint128 y) {
  const Uint128 low = de::multiply_64x64(x, y.low);
  return {x * y.high + low.high, low.low};
}

// For x = two_f * 2^(beta - 128) * cache: the parity of floor(x), and whether x is an integer.
struct ParityAndInteger {
  bool parity;
  bool integer;
};
inline ParityAndInteger multiply_parity(uint64_t two_f, Uint128 cache, int beta) {
  const Uint128 product = multiply_lower128(two_f, cache);
  return {((product.high >> (64 - beta)) & 1) != 0,
          ((product.high << beta) | (product.low >> (64 - beta))) == 0};
}

// The inverse of an odd number modulo 2^64.
constexpr uint64_t modular_inverse(uint64_t odd) {
  uint64_t inverse = odd;  // correct to 3 bits; each step doubles the correct bits
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

constexpr uint64_t power_of_ten(int exponent) {
  uint64_t power = 1;
  for (int i = 0; i < exponent; ++i) power *= 10;
  return power;
}

// Divides n by 10^k when it is a multiple: n * 5^-k (mod 2^64) is n / 5^k for multiples of 5^k,
// and rotating it right by k bits stays at most (2^64 - 1) / 10^k exactly for multiples of 10^k.
template <int k>
inline bool divide_if_multiple(uint64_t& n) {
  constexpr uint64_t kFive = power_of_ten(k) >> k;
  constexpr uint64_t kInverse = modular_inverse(kFive);
  constexpr uint64_t kLimit = ~uint64_t{0} / power_of_ten(k);
  const uint64_t quotient = std::rotr(n * kInverse, k);
  if (quotient > kLimit) return false;
  n = quotient;
  return true;
}

// Drops the trailing zeros of a nonzero n below 10^16 and returns how many there were.
inline int remove_trailing_zeros(uint64_t& n) {
  int removed = 0;
  if (divide_if_multiple<8>(n)) removed = 8;
  if (divide_if_multiple<4>(n)) removed += 4;
  if (divide_if_multiple<2>(n)) removed += 2;
  if (divide_if_multiple<1>(n)) removed += 1;
  return removed;
}

inline DecimalDigits with_trailing_zeros_removed(uint64_t significand, int exponent) {
  exponent += remove_trailing_zeros(significand);
  return {significand, exponent};
}

// Doubles whose significand field is zero: value v = 2^(52 + e), interval [v - 2^(e - 2),
// v + 2^(e - 1)]. (The smallest normal's interval is in fact symmetric; this gives the same
// digits for it.)
inline DecimalDigits shortest_power_of_two(int e) {
  const int minus_k = floor_log10_three_quarters_pow2(e);
  const int beta = e + floor_log2_pow10(-minus_k);  // 0..3
  const Uint128 cache = pow10_rounded_up(-minus_k);
  // Both ends of the interval scaled by 10^-minus_k; they belong to it (the significand is even).
  uint64_t left = (cache.high - (cache.high >> 54)) >> (11 - beta);
  const uint64_t right = (cache.high + (cache.high >> 53)) >> (11 - beta);
  // The left end is an integer only for e in 2..3; otherwise its floor lies outside.
  if (e < 2 || e > 3) ++left;
  const uint64_t tens = right / 10;
  if (tens * 10 >= left) return with_trailing_zeros_removed(tens, minus_k + 1);
  // The value itself rounded to the nearest unit, which lies inside the interval.
  uint64_t significand = ((cache.high >> (10 - beta)) + 1) / 2;
  // The scaled value is exactly half way between two units only for e = -77: take the even one.
  if ((significand & 1) != 0 && e == -77) {
    --significand;
  } else if (significand < left) {
    ++significand;
  }
  return {significand, minus_k};
}

// The general case: value fc * 2^e with interval [v - 2^(e - 1), v + 2^(e - 1)], whose ends
// belong to it when fc is even.
inline DecimalDigits shortest_regular(uint64_t fc, int e) {
  constexpr int kKappa = 2;
  constexpr uint32_t kBigDivisor = 1000;  // 10^(kappa + 1)
  constexpr uint32_t kSmallDivisor = 100;  // 10^kappa
  const bool ends_included = (fc & 1) == 0;
  const int minus_k = floor_log10_pow2(e) - kKappa;
  const Uint128 cache = pow10_rounded_up(-minus_k);
  const int beta = e + floor_log2_pow10(-minus_k);  // 6..9
  const uint64_t two_fc = fc << 1;

  // delta: the interval's length in units of 10^minus_k, between 10^kappa and 10^(kappa + 1).
  const uint32_t delta = static_cast<uint32_t>(cache.high >> (63 - beta));
  // z: the right end in those units.
  const Uint128 z = multiply_upper128((two_fc | 1) << beta, cache);
  const bool z_is_integer = z.low == 0;
  uint64_t significand = z.high / kBigDivisor;
  uint32_t remainder = static_cast<uint32_t>(z.high - significand * kBigDivisor);

  // A multiple of 10^(kappa + 1) units inside the interval gives the shortest digits.
  bool found;
  if (remainder < delta) {
    found = true;
    if (remainder == 0 && z_is_integer && !ends_included) {
      // It is the right end itself, which does not belong to the interval.
      --significand;
      remainder = kBigDivisor;
      found = false;
    }
  } else if (remainder > delta) {
    found = false;
  } else {
    // At the left end: compare the fractional parts through the parity of the left end.
    const ParityAndInteger x = multiply_parity(two_fc - 1, cache, beta);
    found = x.parity || (x.integer && ends_included);
  }
  if (found) return with_trailing_zeros_removed(significand, minus_k + kKappa + 1);

  // Otherwise the unit nearest to the value: y = z - delta / 2, rounded.
  significand *= 10;
  uint32_t distance = remainder - (delta / 2) + (kSmallDivisor / 2);
  const bool approximate_y_parity = ((distance ^ (kSmallDivisor / 2)) & 1) != 0;
  const bool divisible = distance % kSmallDivisor == 0;
  distance /= kSmallDivisor;
  significand += distance;
  if (divisible) {
    // The approximation of floor(y) is exact or one too large; the parity tells which. When it
    // is exact and y is an integer, y is half way between two candidates: take the even one.
    const ParityAndInteger y = multiply_parity(two_fc, cache, beta);
    if (y.parity != approximate_y_parity) {
      --significand;
    } else if (y.integer && (significand & 1) != 0) {
      --significand;
    }
  }
  return {significand, minus_k + kKappa};
}

}  // namespace float_format_detail

// The shortest decimal that reads back as `value` (finite and nonzero; the sign is ignored): the fewest
// significant digits; among those of that length, the one nearest to the value; on a tie, the
// one with an even last digit.
inline DecimalDigits shortest_decimal(double value) {
  using namespace float_format_detail;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>(bits >> 52) & 0x7FF;
  if (biased == 0) return shortest_regular(fraction, -1074);  // subnormal
  const int e = biased - 1075;
  const uint64_t fc = fraction | (uint64_t{1} << 52);
  if (e <= 0 && e >= -52 && (fc & ((uint64_t{1} << -e) - 1)) == 0) {
    // An integer below 2^53: its own digits are the shortest, as no other integer is within
    // half a unit in the last place of it.
    return with_trailing_zeros_removed(fc >> -e, 0);
  }
  if (fraction == 0) return shortest_power_of_two(e);
  return shortest_regular(fc, e);
}

namespace float_format_detail {

// Eight decimal digits of n < 10^8 as ASCII bytes, the first digit in the lowest-addressed byte
// once stored: the number is split into 4-digit, then 2-digit, then 1-digit lanes, each split a
// multiply and shift on all lanes at once.
inline uint64_t eight_digits(uint32_t n) {
  uint64_t lanes = (n / 10000) | (uint64_t{n % 10000} << 32);
  const uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007F0000007Full;  // x / 100 for x < 10^4
  lanes = hundreds | ((lanes - hundreds * 100) << 16);
  const uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000Full;  // x / 10 for x < 100
  lanes = tens | ((lanes - tens * 10) << 8);
  lanes += 0x3030303030303030ull;
  if constexpr (std::endian::native == std::endian::big) lanes = __builtin_bswap64(lanes);
  return lanes;
}

// Stores the digits of `block` after skipping its first `skip` (0..7); writes 8 bytes.
inline void store_digits(char* out, uint64_t block, int skip) {
  if constexpr (std::endian::native == std::endian::big) {
    block <<= 8 * skip;
  } else {
    block >>= 8 * skip;
  }
  std::memcpy(out, &block, 8);
}

// Sixteen ASCII digits of n < 10^16, leading zeros included, as two stored-order words.
struct SixteenDigits {
  uint64_t first;
  uint64_t second;
};
inline SixteenDigits sixteen_digits_scalar(uint64_t n) {
  const uint64_t high = n / 100000000;
  return {eight_digits(static_cast<uint32_t>(high)), eight_digits(static_cast<uint32_t>(n - high * 100000000))};
}

inline SixteenDigits sixteen_digits(uint64_t n) {
#if defined(TARVIX_FLOAT_FORMAT_SSE2)
  // The same lane splits as eight_digits, for both halves at once: 64-bit lanes of x < 10^8 into
  // 32-bit lanes x / 10^4 and x % 10^4, those into 16-bit lanes / 100 and % 100, those into bytes.
  const uint64_t high = n / 100000000;
  const __m128i halves = _mm_set_epi64x(static_cast<long long>(n - high * 100000000), static_cast<long long>(high));
  // x / 10^4 = (x * ceil(2^45 / 10^4)) >> 45 for x < 10^8.
  const __m128i ten_thousands = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
  const __m128i below_ten_thousand = _mm_sub_epi32(halves, _mm_mul_epu32(ten_thousands, _mm_set1_epi32(10000)));
  const __m128i fours = _mm_or_si128(ten_thousands, _mm_slli_epi64(below_ten_thousand, 32));
  // y / 100 = (y * 5243) >> 19 for y < 10^4; the constant's upper 16-bit halves are zero.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi32(5243)), 3);
  const __m128i below_hundred = _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, _mm_set1_epi32(100)));
  const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi32(below_hundred, 16));
  // z / 10 = (z * 6554) >> 16 for z < 100.
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  const __m128i digits = _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(digits)),
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)))};
#else
  return sixteen_digits_scalar(n);
#endif
}

}  // namespace float_format_detail

// The number of decimal digits of n (1 for zero).
inline int decimal_digit_count(uint64_t n) {
  static constexpr auto kPowers = [] {
    std::array<uint64_t, 20> powers{};
    for (int i = 0; i < 20; ++i) powers[static_cast<size_t>(i)] = float_format_detail::power_of_ten(i);
    return powers;
  }();
  n |= 1;  // same count for every n but zero, which has one digit
  const int guess = ((64 - std::countl_zero(n)) * 1233) >> 12;  // floor(bit length * log10(2))
  return guess + (n >= kPowers[static_cast<size_t>(guess)]);
}

// The largest number of bytes `write_digits` touches.
inline constexpr size_t kDigitsRoom = 20;

// Writes the decimal digits of n, without leading zeros, and returns their count. Writes
// max(8, count) bytes at `out`: the bytes past the digits are scratch.
inline size_t write_digits(uint64_t n, char* out) {
  using float_format_detail::eight_digits;
  using float_format_detail::store_digits;
  const int count = decimal_digit_count(n);
  if (count <= 8) {
    store_digits(out, eight_digits(static_cast<uint32_t>(n)), 8 - count);
  } else {
    // Up to four leading digits above the low sixteen, whose own leading zeros are skipped. No
    // branch on the count, which often varies between neighbouring numbers.
    constexpr uint64_t kSixteenDigits = 10000000000000000ull;
    const uint64_t high = n / kSixteenDigits;
    const float_format_detail::SixteenDigits low = float_format_detail::sixteen_digits(n - high * kSixteenDigits);
    const int high_count = count > 16 ? count - 16 : 0;
    const int skip = 16 - count + high_count;
    store_digits(out, eight_digits(static_cast<uint32_t>(high)), (8 - high_count) & 7);  // all zeros when none: overwritten
    store_digits(out + high_count, low.first, skip);
    store_digits(out + high_count + 8 - skip, low.second, 0);
  }
  return static_cast<size_t>(count);
}

// The most bytes `format_shortest` writes (its text is at most 24 bytes; the rest is scratch).
inline constexpr size_t kFloatTextRoom = 40;

// The text of a finite double: the shortest round-trip digits in fixed notation for decimal
// exponents -5 to 15 ("100.0", "0.00025", "1.5") and in scientific notation otherwise ("1e+16",
// "1.5e-7"); zero is "0.0" and the sign is written for negative values and -0.0. Returns the
// text's length and may write up to kFloatTextRoom bytes.
inline size_t format_shortest(double value, char* text) {
  char* at = text;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  if (bits >> 63) *at++ = '-';
  if ((bits << 1) == 0) {
    std::memcpy(at, "0.0", 3);
    return static_cast<size_t>(at + 3 - text);
  }
  const DecimalDigits decimal = shortest_decimal(std::bit_cast<double>(bits & ~(uint64_t{1} << 63)));
  const int count = decimal_digit_count(decimal.significand);
  // The number of digits before the decimal point in fixed notation: the exponent of the
  // leading digit plus one.
  const int point = decimal.exponent + count;
  if (point >= -4 && point <= 16) {
    if (point >= count) {
      // An integer: the digits, the zeros up to the point (at most 15), then ".0".
      write_digits(decimal.significand, at);
      std::memcpy(at + count, "000000000000000", 15);
      std::memcpy(at + point, ".0", 2);
      return static_cast<size_t>(at + point + 2 - text);
    }
    if (point > 0) {
      // The point between the digits, at most 16 on either side. (Copying from a local buffer
      // measured faster than moving the digits in place.)
      char digits[32];
      write_digits(decimal.significand, digits);
      std::memcpy(at, digits, 16);
      at[point] = '.';
      std::memcpy(at + point + 1, digits + point, 16);
      return static_cast<size_t>(at + count + 1 - text);
    }
    // "0." and up to four zeros before the digits.
    std::memcpy(at, "0.000000", 8);
    at += 2 - point;
    at += write_digits(decimal.significand, at);
    return static_cast<size_t>(at - text);
  }
  // d[.ddd]e±x: the digits are written one place right, then the first moved before the point.
  write_digits(decimal.significand, at + 1);
  at[0] = at[1];
  if (count > 1) {
    at[1] = '.';
    at += count + 1;
  } else {
    at += 1;
  }
  int exponent = point - 1;
  *at++ = 'e';
  *at++ = exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) {
    *at++ = static_cast<char>('0' + exponent / 100);
    exponent %= 100;
    *at++ = static_cast<char>('0' + exponent / 10);
    *at++ = static_cast<char>('0' + exponent % 10);
  } else if (exponent >= 10) {
    *at++ = static_cast<char>('0' + exponent / 10);
    *at++ = static_cast<char>('0' + exponent % 10);
  } else {
    *at++ = static_cast<char>('0' + exponent);
  }
  return static_cast<size_t>(at - text);
}

}  // namespace tarvix::ser
