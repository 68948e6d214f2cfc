// Block kernels for reading the content of a string: where a block's first stop byte (quote,
// backslash, control byte) and first non-ASCII byte are, a census of its bytes for sizing a `str`,
// and its bytes widened into a `str`'s storage (1, 2 or 4 bytes a character).
//
// A kernel has a block width `kBlock` (at most 16 bytes), and `kLaneBits`, the bits a lane takes
// in its lane masks (lane i is flagged by some bit from i * kLaneBits, so the lowest flagged lane
// is the lowest set bit divided by kLaneBits). It gives:
//   Block load(p)                  the kBlock bytes at p
//   Block keep_below(b, n)         b with the lanes from n on made zero (n below kBlock)
//   uint64_t stop_or_high(b)       nonzero when some lane holds a stop byte or a byte from 0x80
//   uint64_t stop_lanes(b)         the lanes holding a stop byte; the lowest flagged one is exact
//   uint64_t every_stop_lane(b)    the lanes holding a stop byte, all exact
//   uint64_t high_lanes(b)         the lanes holding a byte from 0x80, all exact
//   void store_units(out, b)       every lane's byte written as one unit of `out` (kBlock units)
//   bool take_two_byte_quad(p, out)
//                                  four two-byte UTF-8 sequences, the 8 bytes at p (of which 16
//                                  may be read), written as four units when each is well-formed;
//                                  nothing written otherwise
//   bool take_three_byte_quad(p, out)
//                                  the same for four three-byte sequences (12 bytes), written as
//                                  units of two or four bytes
//   bool take_four_byte_quad(p, out)
//                                  the same for four four-byte sequences (16 bytes), written as
//                                  units of four bytes
//   Census                         running totals of blocks: add(b), largest(), continuations();
//                                  Census(n) goes on from n continuation bytes counted before
// The census counts what sizes a `str` of UTF-8 text: the continuation bytes (0x80 to 0xBF), and
// the largest byte, at least to the class that tells the widest lead (0x80, 0xC4 or 0xF0). A zero
// byte counts for nothing, so a partial block is counted by zeroing the lanes after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/kernel_swar.hpp"
#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace tarvix::simd::text {

// A three-byte sequence in the low three lanes of a word (lead in bits 0 to 7): its code point,
// when it is well-formed (a lead from E0 to EF, two continuation bytes, no overlong form, no
// surrogate).
[[gnu::always_inline]] inline bool three_byte_sequence(uint32_t sequence, uint32_t& code_point) {
  code_point = ((sequence & 0x0F) << 12) | ((sequence & 0x3F00) >> 2) | ((sequence >> 16) & 0x3F);
  const uint32_t top = code_point >> 11;
  return (sequence & 0x00C0C0F0) == 0x008080E0 && top != 0 && top != 0x1B;
}

// A four-byte sequence in a word (lead in bits 0 to 7): its code point, when it is well-formed (a
// lead from F0 to F4, three continuation bytes, no overlong form, nothing above U+10FFFF).
[[gnu::always_inline]] inline bool four_byte_sequence(uint32_t sequence, uint32_t& code_point) {
  code_point = ((sequence & 0x07) << 18) | ((sequence & 0x3F00) << 4) | ((sequence >> 10) & 0xFC0) | (sequence >> 24 & 0x3F);
  return (sequence & 0xC0C0C0F8) == 0x808080F0 && code_point - 0x10000 < 0x100000;
}

// A two-byte sequence in the low two lanes of a word: its code point, when it is well-formed (a
// lead from C2 to DF and a continuation byte).
[[gnu::always_inline]] inline bool two_byte_sequence(uint32_t sequence, uint32_t& code_point) {
  code_point = ((sequence & 0x1F) << 6) | ((sequence >> 8) & 0x3F);
  return (sequence & 0xC0E0) == 0x80C0 && (sequence & 0x1E) != 0;
}

// Eight bytes in a word, lane i in bits 8i to 8i + 7.
struct WordKernel {
  static constexpr size_t kBlock = 8;
  static constexpr unsigned kLaneBits = 8;
  using Block = uint64_t;

  static Block load(const uint8_t* p) { return swar::load_lanes<uint64_t>(p); }
  static Block keep_below(Block b, size_t n) { return b & ((uint64_t{1} << (8 * n)) - 1); }
  static uint64_t stop_lanes(Block b) { return swar::stop_lanes(b); }
  // Tested on the low seven bits of each lane, whose sums stay in their lane: no borrow from a
  // flagged lane flags the lanes above it.
  static uint64_t every_stop_lane(Block b) {
    constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7Full;
    const auto nonzero = [](uint64_t word) { return ((word & kLowSeven) + kLowSeven) | word; };
    const uint64_t from_space = (b & kLowSeven) + swar::kOnes * (0x80 - 0x20);
    const uint64_t plain = (from_space | b) & nonzero(b ^ (swar::kOnes * 0x22)) & nonzero(b ^ (swar::kOnes * 0x5C));
    return ~plain & swar::kHighs;
  }
  static uint64_t high_lanes(Block b) { return b & swar::kHighs; }
  static uint64_t stop_or_high(Block b) { return stop_lanes(b) | high_lanes(b); }
  template <class Unit>
  static void store_units(Unit* out, Block b) {
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<Unit>((b >> (8 * i)) & 0xFF);
  }

  // Four sequences of kLength bytes, each read as a word.
  template <size_t kLength, class Unit>
  static bool take_quad(const uint8_t* p, Unit* out) {
    uint32_t code_points[4];
    for (size_t i = 0; i < 4; ++i) {
      const uint32_t sequence = swar::load_lanes<uint32_t>(p + kLength * i);
      const bool formed = kLength == 2   ? two_byte_sequence(sequence, code_points[i])
                          : kLength == 3 ? three_byte_sequence(sequence, code_points[i])
                                         : four_byte_sequence(sequence, code_points[i]);
      if (!formed) return false;
    }
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<Unit>(code_points[i]);
    return true;
  }
  template <class Unit>
  static bool take_two_byte_quad(const uint8_t* p, Unit* out) { return take_quad<2>(p, out); }
  template <class Unit>
  static bool take_three_byte_quad(const uint8_t* p, Unit* out) { return take_quad<3>(p, out); }
  static bool take_four_byte_quad(const uint8_t* p, uint32_t* out) { return take_quad<4>(p, out); }

  // The largest byte is kept only as far as the classes need: whether some byte has its high bit,
  // is at least 0xC4, or at least 0xF0.
  struct Census {
    uint64_t high = 0, from_c4 = 0, from_f0 = 0;
    size_t continuation_count = 0;

    Census() = default;
    explicit Census(size_t counted) : continuation_count(counted) {}

    void add(Block word) {
      constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7Full;
      // In each lane the high bit of (byte & 0x7F) + k is set when the low seven bits reach 0x80 - k.
      const uint64_t low_seven = word & kLowSeven;
      high |= word;
      from_c4 |= word & (low_seven + 0x3C3C3C3C3C3C3C3Cull);  // 0xC4 to 0xFF
      from_f0 |= word & (low_seven + 0x1010101010101010ull);  // 0xF0 to 0xFF
      const uint64_t continuation = word & ~(word << 1) & swar::kHighs;  // 10xxxxxx
      continuation_count += ((continuation >> 7) * swar::kOnes) >> 56;
    }
    uint8_t largest() const {
      return (from_f0 & swar::kHighs) != 0  ? 0xF0
             : (from_c4 & swar::kHighs) != 0 ? 0xC4
             : (high & swar::kHighs) != 0    ? 0x80
                                             : 0;
    }
    size_t continuations() const { return continuation_count; }
  };
};

#if defined(__x86_64__) || defined(_M_X64)
// Sixteen bytes with SSE2, one mask bit a lane (the byte's high bit, gathered by movemask).
struct Sse2Kernel {
  static constexpr size_t kBlock = 16;
  static constexpr unsigned kLaneBits = 1;
  using Block = __m128i;

  static Block load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Block keep_below(Block b, size_t n) {
    const __m128i lane_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_and_si128(b, _mm_cmplt_epi8(lane_index, _mm_set1_epi8(static_cast<char>(n))));
  }
  static __m128i stops(Block b) {
    const __m128i quote = _mm_cmpeq_epi8(b, _mm_set1_epi8(0x22));
    const __m128i backslash = _mm_cmpeq_epi8(b, _mm_set1_epi8(0x5C));
    // Unsigned b < 0x20 exactly when min(b, 0x1F) == b.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
    return _mm_or_si128(_mm_or_si128(quote, backslash), control);
  }
  static uint64_t stop_lanes(Block b) { return static_cast<uint32_t>(_mm_movemask_epi8(stops(b))); }
  static uint64_t every_stop_lane(Block b) { return stop_lanes(b); }
  static uint64_t high_lanes(Block b) { return static_cast<uint32_t>(_mm_movemask_epi8(b)); }
  // The stop lanes are all ones, and movemask reads the high bit of every lane.
  static uint64_t stop_or_high(Block b) { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(stops(b), b))); }
  template <class Unit>
  static void store_units(Unit* out, Block b) {
    auto* to = reinterpret_cast<__m128i*>(out);
    if constexpr (sizeof(Unit) == 1) {
      _mm_storeu_si128(to, b);
    } else {
      const __m128i zero = _mm_setzero_si128();
      const __m128i low = _mm_unpacklo_epi8(b, zero), high = _mm_unpackhi_epi8(b, zero);
      if constexpr (sizeof(Unit) == 2) {
        _mm_storeu_si128(to, low);
        _mm_storeu_si128(to + 1, high);
      } else {
        _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
      }
    }
  }

  // Each sequence in a 16-bit lane, tested and assembled as two_byte_sequence does.
  template <class Unit>
  static bool take_two_byte_quad(const uint8_t* p, Unit* out) {
    const __m128i sequences = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i formed = _mm_cmpeq_epi16(_mm_and_si128(sequences, _mm_set1_epi16(static_cast<short>(0xC0E0))),
                                           _mm_set1_epi16(static_cast<short>(0x80C0)));
    const __m128i overlong = _mm_cmpeq_epi16(_mm_and_si128(sequences, _mm_set1_epi16(0x1E)), _mm_setzero_si128());
    if ((_mm_movemask_epi8(_mm_andnot_si128(overlong, formed)) & 0xFF) != 0xFF) return false;
    const __m128i code_points = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(sequences, _mm_set1_epi16(0x1F)), 6),
                                             _mm_and_si128(_mm_srli_epi16(sequences, 8), _mm_set1_epi16(0x3F)));
    if constexpr (sizeof(Unit) == 1) {
      const uint32_t units = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(code_points, code_points)));
      std::memcpy(out, &units, 4);
    } else if constexpr (sizeof(Unit) == 2) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), code_points);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(code_points, _mm_setzero_si128()));
    }
    return true;
  }

  // Each sequence in a 32-bit lane, tested and assembled as three_byte_sequence does.
  template <class Unit>
  static bool take_three_byte_quad(const uint8_t* p, Unit* out) {
    const __m128i sequences = _mm_setr_epi32(static_cast<int>(swar::load_lanes<uint32_t>(p)),
                                             static_cast<int>(swar::load_lanes<uint32_t>(p + 3)),
                                             static_cast<int>(swar::load_lanes<uint32_t>(p + 6)),
                                             static_cast<int>(swar::load_lanes<uint32_t>(p + 9)));
    const __m128i formed = _mm_cmpeq_epi32(_mm_and_si128(sequences, _mm_set1_epi32(0x00C0C0F0)), _mm_set1_epi32(0x008080E0));
    const __m128i code_points = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi32(_mm_and_si128(sequences, _mm_set1_epi32(0x0F)), 12),
                     _mm_srli_epi32(_mm_and_si128(sequences, _mm_set1_epi32(0x3F00)), 2)),
        _mm_and_si128(_mm_srli_epi32(sequences, 16), _mm_set1_epi32(0x3F)));
    const __m128i top = _mm_srli_epi32(code_points, 11);
    const __m128i overlong_or_surrogate = _mm_or_si128(_mm_cmpeq_epi32(top, _mm_setzero_si128()),
                                                       _mm_cmpeq_epi32(top, _mm_set1_epi32(0x1B)));
    if (_mm_movemask_epi8(_mm_andnot_si128(overlong_or_surrogate, formed)) != 0xFFFF) return false;
    if constexpr (sizeof(Unit) == 2) {
      // Packed with signed saturation, so moved into the signed range and back.
      const __m128i signed_units = _mm_sub_epi32(code_points, _mm_set1_epi32(0x8000));
      const __m128i units = _mm_add_epi16(_mm_packs_epi32(signed_units, signed_units), _mm_set1_epi16(-0x8000));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), units);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), code_points);
    }
    return true;
  }

  // Each sequence in a 32-bit lane, tested and assembled as four_byte_sequence does; a code point
  // is in range when its bits from 16 on are 1 to 16 (they are at most 0x1F).
  static bool take_four_byte_quad(const uint8_t* p, uint32_t* out) {
    const __m128i sequences = load(p);
    const __m128i formed = _mm_cmpeq_epi32(_mm_and_si128(sequences, _mm_set1_epi32(static_cast<int>(0xC0C0C0F8))),
                                           _mm_set1_epi32(static_cast<int>(0x808080F0)));
    const __m128i code_points = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi32(_mm_and_si128(sequences, _mm_set1_epi32(0x07)), 18),
                     _mm_slli_epi32(_mm_and_si128(sequences, _mm_set1_epi32(0x3F00)), 4)),
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(sequences, 10), _mm_set1_epi32(0xFC0)), _mm_srli_epi32(_mm_slli_epi32(sequences, 2), 26)));
    const __m128i plane = _mm_srli_epi32(code_points, 16);
    const __m128i in_range = _mm_andnot_si128(_mm_cmpeq_epi32(plane, _mm_setzero_si128()), _mm_cmplt_epi32(plane, _mm_set1_epi32(17)));
    if (_mm_movemask_epi8(_mm_and_si128(formed, in_range)) != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), code_points);
    return true;
  }

  // A running maximum, and the continuation bytes summed by lanes.
  struct Census {
    __m128i maximum = _mm_setzero_si128();
    __m128i counts = _mm_setzero_si128();

    Census() = default;
    explicit Census(size_t counted) : counts(_mm_cvtsi64_si128(static_cast<long long>(counted))) {}

    void add(Block b) {
      maximum = _mm_max_epu8(maximum, b);
      // 0x80 to 0xBF are the signed bytes below -64 (0xC0).
      const __m128i continuation = _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(0xC0)));
      counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(continuation, _mm_set1_epi8(1)), _mm_setzero_si128()));
    }
    uint8_t largest() const {
      __m128i m = _mm_max_epu8(maximum, _mm_srli_si128(maximum, 8));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
      return static_cast<uint8_t>(_mm_cvtsi128_si32(m));
    }
    size_t continuations() const {
      return static_cast<size_t>(_mm_cvtsi128_si64(counts)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(counts, counts)));
    }
  };
};
using NativeKernel = Sse2Kernel;
#elif defined(__aarch64__)
// Sixteen bytes with Advanced SIMD, four mask bits a lane: a lane compare narrowed by a shift of
// its 16-bit pairs (the usual replacement for a movemask, which the architecture lacks).
struct NeonKernel {
  static constexpr size_t kBlock = 16;
  static constexpr unsigned kLaneBits = 4;
  using Block = uint8x16_t;

  static Block load(const uint8_t* p) { return vld1q_u8(p); }
  static Block keep_below(Block b, size_t n) {
    static constexpr uint8_t kLaneIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return vandq_u8(b, vcltq_u8(vld1q_u8(kLaneIndex), vdupq_n_u8(static_cast<uint8_t>(n))));
  }
  static uint64_t lane_mask(uint8x16_t flags) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(flags), 4)), 0);
  }
  static uint8x16_t stops(Block b) {
    return vorrq_u8(vorrq_u8(vceqq_u8(b, vdupq_n_u8(0x22)), vceqq_u8(b, vdupq_n_u8(0x5C))), vcltq_u8(b, vdupq_n_u8(0x20)));
  }
  static uint64_t stop_lanes(Block b) { return lane_mask(stops(b)); }
  static uint64_t every_stop_lane(Block b) { return stop_lanes(b); }
  static uint64_t high_lanes(Block b) { return lane_mask(vcltzq_s8(vreinterpretq_s8_u8(b))); }
  static uint64_t stop_or_high(Block b) { return lane_mask(vorrq_u8(stops(b), vcltzq_s8(vreinterpretq_s8_u8(b)))); }
  template <class Unit>
  static void store_units(Unit* out, Block b) {
    if constexpr (sizeof(Unit) == 1) {
      vst1q_u8(reinterpret_cast<uint8_t*>(out), b);
    } else {
      const uint16x8_t low = vmovl_u8(vget_low_u8(b)), high = vmovl_high_u8(b);
      if constexpr (sizeof(Unit) == 2) {
        auto* to = reinterpret_cast<uint16_t*>(out);
        vst1q_u16(to, low);
        vst1q_u16(to + 8, high);
      } else {
        auto* to = reinterpret_cast<uint32_t*>(out);
        vst1q_u32(to, vmovl_u16(vget_low_u16(low)));
        vst1q_u32(to + 4, vmovl_high_u16(low));
        vst1q_u32(to + 8, vmovl_u16(vget_low_u16(high)));
        vst1q_u32(to + 12, vmovl_high_u16(high));
      }
    }
  }

  // Each sequence in a 16-bit lane, tested and assembled as two_byte_sequence does.
  template <class Unit>
  static bool take_two_byte_quad(const uint8_t* p, Unit* out) {
    const uint16x4_t sequences = vreinterpret_u16_u8(vld1_u8(p));
    const uint16x4_t formed = vceq_u16(vand_u16(sequences, vdup_n_u16(0xC0E0)), vdup_n_u16(0x80C0));
    const uint16x4_t not_overlong = vtst_u16(sequences, vdup_n_u16(0x1E));
    if (vminv_u16(vand_u16(formed, not_overlong)) == 0) return false;
    const uint16x4_t code_points = vorr_u16(vshl_n_u16(vand_u16(sequences, vdup_n_u16(0x1F)), 6),
                                            vand_u16(vshr_n_u16(sequences, 8), vdup_n_u16(0x3F)));
    if constexpr (sizeof(Unit) == 1) {
      vst1_lane_u32(reinterpret_cast<uint32_t*>(out), vreinterpret_u32_u8(vmovn_u16(vcombine_u16(code_points, code_points))), 0);
    } else if constexpr (sizeof(Unit) == 2) {
      vst1_u16(reinterpret_cast<uint16_t*>(out), code_points);
    } else {
      vst1q_u32(reinterpret_cast<uint32_t*>(out), vmovl_u16(code_points));
    }
    return true;
  }

  // Each sequence gathered into a 32-bit lane by a table lookup, then tested and assembled as
  // three_byte_sequence does.
  template <class Unit>
  static bool take_three_byte_quad(const uint8_t* p, Unit* out) {
    static constexpr uint8_t kGather[16] = {0, 1, 2, 0xFF, 3, 4, 5, 0xFF, 6, 7, 8, 0xFF, 9, 10, 11, 0xFF};
    const uint32x4_t sequences = vreinterpretq_u32_u8(vqtbl1q_u8(vld1q_u8(p), vld1q_u8(kGather)));
    const uint32x4_t formed = vceqq_u32(vandq_u32(sequences, vdupq_n_u32(0x00C0C0F0)), vdupq_n_u32(0x008080E0));
    const uint32x4_t code_points =
        vorrq_u32(vorrq_u32(vshlq_n_u32(vandq_u32(sequences, vdupq_n_u32(0x0F)), 12),
                            vshrq_n_u32(vandq_u32(sequences, vdupq_n_u32(0x3F00)), 2)),
                  vandq_u32(vshrq_n_u32(sequences, 16), vdupq_n_u32(0x3F)));
    const uint32x4_t top = vshrq_n_u32(code_points, 11);
    const uint32x4_t overlong_or_surrogate = vorrq_u32(vceqzq_u32(top), vceqq_u32(top, vdupq_n_u32(0x1B)));
    if (vminvq_u32(vbicq_u32(formed, overlong_or_surrogate)) == 0) return false;
    if constexpr (sizeof(Unit) == 2) {
      vst1_u16(reinterpret_cast<uint16_t*>(out), vmovn_u32(code_points));
    } else {
      vst1q_u32(reinterpret_cast<uint32_t*>(out), code_points);
    }
    return true;
  }

  // Each sequence in a 32-bit lane, tested and assembled as four_byte_sequence does.
  static bool take_four_byte_quad(const uint8_t* p, uint32_t* out) {
    const uint32x4_t sequences = vreinterpretq_u32_u8(vld1q_u8(p));
    const uint32x4_t formed = vceqq_u32(vandq_u32(sequences, vdupq_n_u32(0xC0C0C0F8)), vdupq_n_u32(0x808080F0));
    const uint32x4_t code_points =
        vorrq_u32(vorrq_u32(vshlq_n_u32(vandq_u32(sequences, vdupq_n_u32(0x07)), 18),
                            vshlq_n_u32(vandq_u32(sequences, vdupq_n_u32(0x3F00)), 4)),
                  vorrq_u32(vandq_u32(vshrq_n_u32(sequences, 10), vdupq_n_u32(0xFC0)), vshrq_n_u32(vshlq_n_u32(sequences, 2), 26)));
    const uint32x4_t in_range = vcltq_u32(vsubq_u32(code_points, vdupq_n_u32(0x10000)), vdupq_n_u32(0x100000));
    if (vminvq_u32(vandq_u32(formed, in_range)) == 0) return false;
    vst1q_u32(reinterpret_cast<uint32_t*>(out), code_points);
    return true;
  }

  // A running maximum, and the continuation bytes counted in two 64-bit lanes, which no string
  // fills (32-bit lanes wrap in 4 GB of text). The compare flags each as -1, so the pairwise sums
  // count down, in as many steps as summing ones would take.
  struct Census {
    uint8x16_t maximum = vdupq_n_u8(0);
    int64x2_t counts = vdupq_n_s64(0);

    Census() = default;
    explicit Census(size_t counted) : counts(vsetq_lane_s64(-static_cast<int64_t>(counted), vdupq_n_s64(0), 0)) {}

    void add(Block b) {
      maximum = vmaxq_u8(maximum, b);
      const int8x16_t continuation = vreinterpretq_s8_u8(vcltq_s8(vreinterpretq_s8_u8(b), vdupq_n_s8(-64)));
      counts = vpadalq_s32(counts, vpaddlq_s16(vpaddlq_s8(continuation)));
    }
    uint8_t largest() const { return vmaxvq_u8(maximum); }
    size_t continuations() const { return static_cast<size_t>(-vaddvq_s64(counts)); }
  };
};
using NativeKernel = NeonKernel;
#else
using NativeKernel = WordKernel;
#endif

// The first lane a mask flags; the mask is not zero.
template <class Kernel>
[[gnu::always_inline]] inline size_t first_lane(uint64_t mask) {
  return static_cast<size_t>(__builtin_ctzll(mask)) / Kernel::kLaneBits;
}

// An exact lane mask with only the top bit of each flagged lane left (every kernel sets it), so
// that clearing its lowest set bit clears its lowest flagged lane.
template <class Kernel>
[[gnu::always_inline]] inline uint64_t one_bit_a_lane(uint64_t mask) {
  uint64_t top_bits = 0;
  for (size_t lane = 0; lane < Kernel::kBlock; ++lane) top_bits |= uint64_t{1} << (lane * Kernel::kLaneBits + Kernel::kLaneBits - 1);
  return mask & top_bits;
}

// The mask bits of the lanes below n (n below kBlock).
template <class Kernel>
[[gnu::always_inline]] inline uint64_t lanes_below(size_t n) {
  return (uint64_t{1} << (n * Kernel::kLaneBits)) - 1;
}

// The `length` (below kBlock) bytes at p in a block whose other lanes are zero: a stop byte that
// counts for nothing in a census.
template <class Kernel>
[[gnu::always_inline]] inline typename Kernel::Block load_padded(const uint8_t* p, size_t length) {
  uint8_t padded[Kernel::kBlock] = {};
  if (length != 0) std::memcpy(padded, p, length);
  return Kernel::load(padded);
}

}  // namespace tarvix::simd::text
