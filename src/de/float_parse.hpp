// Decimal to binary64 for significands of at most 19 digits: Clinger's exact path when both the
// significand and the power of ten are exact doubles, otherwise Eisel and Lemire's method: one or
// two 64 x 64-bit products with the 128-bit significand of the power of ten give the top bits of
// the exact product, and the few inputs whose rounding those bits cannot settle are refused.
// Also the eight-digits-at-once helpers for accumulating a significand from text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "de/pow10_table.hpp"

namespace tarvix::de {

namespace float_parse_detail {

inline constexpr double kExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Double arithmetic rounds each operation once to binary64 (not through a wider format).
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ == 0
inline constexpr bool kDoubleArithmeticIsExact = true;
#else
inline constexpr bool kDoubleArithmeticIsExact = false;
#endif

inline double compose(bool negative, uint64_t biased_exponent, uint64_t fraction) {
  return std::bit_cast<double>((uint64_t{negative} << 63) | (biased_exponent << 52) | fraction);
}

// Whether w * 10^-j (w normalized, j in 1..27) is at least `boundary` * 2^(10 + floor(log2(10^-j))),
// and whether it is equal: -1 below, 0 equal, 1 above. Exact, from 5^j < 2^63.
inline int compare_with_boundary(uint64_t w, int j, uint64_t boundary) {
  uint64_t power5 = 1;
  for (int i = 0; i < j; ++i) power5 *= 5;
  // w * 10^-j against boundary * 2^(10 + floor(log2(10^-j))), both times 2^j * 5^j:
  // w against boundary * 5^j * 2^shift, with shift = 10 + floor(log2(10^-j)) + j in -53..7.
  const int shift = 10 + floor_log2_pow10(-j) + j;
  Uint128 right = multiply_64x64(boundary, power5);  // below 2^55 * 2^63
  Uint128 left = {0, w};
  auto shift_left = [](Uint128& x, int by) {
    if (by == 0) return;
    if (by >= 64) {
      x = {x.low << (by - 64), 0};
    } else {
      x = {(x.high << by) | (x.low >> (64 - by)), x.low << by};
    }
  };
  if (shift >= 0) {
    shift_left(right, shift);
  } else {
    shift_left(left, -shift);
  }
  if (left.high != right.high) return left.high < right.high ? -1 : 1;
  if (left.low != right.low) return left.low < right.low ? -1 : 1;
  return 0;
}

}  // namespace float_parse_detail

// How many of the bytes of a word, from its lowest, are ASCII digits before the first that is
// not (8 when all are). A byte is a digit when it minus '0' is below 10: the high bit of each
// lane that is not survives below; a borrow only reaches lanes after one that is not.
inline unsigned leading_digit_count(uint64_t word) {
  const uint64_t offset = word - 0x3030303030303030ull;
  const uint64_t others = (offset | (offset + 0x7676767676767676ull)) & 0x8080808080808080ull;
  return others == 0 ? 8 : static_cast<unsigned>(std::countr_zero(others)) / 8;
}

// The value of eight ASCII digits held in a word with the first digit in its lowest byte, the
// first the most significant: adjacent digits are paired (10 * first + second) in every byte,
// then the four pairs are weighted and summed by two multiplications into the upper half.
inline uint32_t parse_eight_digits_word(uint64_t chunk) {
  chunk -= 0x3030303030303030ull;
  chunk = chunk * 10 + (chunk >> 8);  // bytes 0, 2, 4, 6: the pairs, first to last
  constexpr uint64_t kPairs04 = 0x000000FF000000FFull;
  const uint64_t weighted = (chunk & kPairs04) * (100 + (uint64_t{1000000} << 32)) +
                            ((chunk >> 16) & kPairs04) * (1 + (uint64_t{10000} << 32));
  return static_cast<uint32_t>(weighted >> 32);
}

// The value of the eight ASCII digits at `bytes`, the first the most significant.
inline uint32_t parse_eight_digits(const uint8_t* bytes) {
  uint64_t chunk;
  std::memcpy(&chunk, bytes, 8);
  if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
  return parse_eight_digits_word(chunk);
}

// The binary64 value nearest to significand * 10^exponent10 (ties to even), with the sign
// applied, for a significand below 10^19. Returns false, leaving `value` unspecified, when the
// magnitude rounds to infinity or, very rarely, when the rounding cannot be settled cheaply; the
// caller then converts the text itself. Underflow gives a subnormal or a zero of the sign.
inline bool fast_float_from_decimal(uint64_t significand, int64_t exponent10, bool negative, double& value) {
  using namespace float_parse_detail;
  if (kDoubleArithmeticIsExact && significand <= (uint64_t{1} << 53) && exponent10 >= -22 &&
      exponent10 <= 22) {
    // Both operands are exact doubles, so the one rounding of the product or quotient is the
    // rounding of the decimal value.
    double magnitude = static_cast<double>(significand);
    magnitude = exponent10 < 0 ? magnitude / kExactPowers[-exponent10] : magnitude * kExactPowers[exponent10];
    value = negative ? -magnitude : magnitude;
    return true;
  }
  if (significand == 0 || exponent10 < kPow10MinExponent) {
    // Below 10^-342 even 10^19 - 1 is under half the smallest subnormal.
    value = compose(negative, 0, 0);
    return true;
  }
  if (exponent10 > 308) return false;  // at least 10^309
  const int q = static_cast<int>(exponent10);

  // With w normalized to [2^63, 2^64) and T the 128-bit significand of 10^q (truncated to T'),
  // the exact product P = w * T has 192 bits; its top 54 bits (the double's 53 and a rounding
  // bit) are the top bits of z, the upper 128 bits of w * T' computed below, unless noted.
  const int leading_zeros = std::countl_zero(significand);
  const uint64_t w = significand << leading_zeros;
  const Uint128& power = kPow10Significands[q - kPow10MinExponent];
  Uint128 z = multiply_64x64(w, power.high);
  // Whether the bits of P below the rounding bit are known to be all zero (a possible tie).
  bool exact_below = false;
  if ((z.high & 0x1FF) != 0x1FF) {
    // P / 2^128 < z.high + 2, so the missing terms can add at most one to z.high, which leaves
    // its bits from bit 9 up unchanged. For 0 <= q <= 23, 5^q < 2^54, so T's low word is zero
    // and z is exact: the only inputs that can fall exactly between two doubles are there (or
    // at q in -4..-1, which end in the branch below since T' < T).
    if (q >= 0 && q <= 23) exact_below = z.low == 0;
  } else {
    const Uint128 tail = multiply_64x64(w, power.low);
    z.low += tail.high;
    z.high += z.low < tail.high;
    // Now P / 2^64 lies in [z, z + 2) (in [z, z + 1) when T is exact): the top bits are settled
    // unless z.low is all ones and T is inexact, when P may reach (z.high + 1) * 2^128.
    if (z.low == ~uint64_t{0} && !pow10_is_exact(q)) {
      // z.high ends in nine ones here, so (z.high + 1) * 2^128 is a multiple of 2^137.
      if (q < -27) return false;
      const int order = compare_with_boundary(w, -q, (z.high >> 9) + 1);
      if (order >= 0) {
        ++z.high;  // cannot wrap: P < 2^192
        exact_below = order == 0;
      }
    }
  }

  const int upper = static_cast<int>(z.high >> 63);
  const int drop = upper + 9;
  uint64_t mantissa = z.high >> drop;  // 54 bits: the double's 53 and the rounding bit
  int biased = floor_log2_pow10(q) + upper - leading_zeros + 1086;
  if (biased <= 0) {
    // Subnormal or zero: the rounding bit moves up by 1 - biased places. No decimal of at most
    // 19 digits falls exactly between two subnormals, so the dropped bits never make a tie.
    const int shift = 1 - biased;
    if (shift >= 64) {
      value = compose(negative, 0, 0);
      return true;
    }
    mantissa >>= shift;
    mantissa = (mantissa + (mantissa & 1)) >> 1;
    // Rounding up to 2^52 gives the smallest normal: the carry is the exponent field's 1.
    value = compose(negative, 0, mantissa);
    return true;
  }
  if (exact_below && (z.high & ((uint64_t{1} << drop) - 1)) == 0 && (mantissa & 3) == 1) {
    mantissa &= ~uint64_t{1};  // exactly half way, below an even double: round down
  }
  mantissa = (mantissa + (mantissa & 1)) >> 1;
  if (mantissa == uint64_t{1} << 53) {
    mantissa >>= 1;
    ++biased;
  }
  if (biased >= 0x7FF) return false;
  value = compose(negative, static_cast<uint64_t>(biased), mantissa & ((uint64_t{1} << 52) - 1));
  return true;
}

}  // namespace tarvix::de
