// A census of the bytes of UTF-8 text, for sizing the `str` made of it: the largest byte (whose
// value tells the widest sequence's lead) and the number of continuation bytes (0x80 to 0xBF).
//
// One generic algorithm over per-CPU block kernels. A kernel has a block width `kBlock` and keeps
// running totals: add(p) counts the block at p; largest() and continuations() read the totals.
// The bytes after the last whole block go through the word kernel, the last partial word padded
// with zero bytes, which count for nothing.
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

namespace tarvix::simd {

struct ByteCensus {
  // Not below the largest byte's class: 0 (no byte from 0x80), 0x80, 0xC4 or 0xF0, or larger.
  uint8_t largest;
  size_t continuations;
};

namespace census {

// Eight bytes in a word. The largest byte is kept only as far as the classes need: whether some
// byte has its high bit, is at least 0xC4, or at least 0xF0.
struct WordKernel {
  static constexpr size_t kBlock = 8;

  uint64_t high = 0, from_c4 = 0, from_f0 = 0;
  size_t continuation_count = 0;

  void add_word(uint64_t word) {
    constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7Full;
    // In each lane the high bit of (byte & 0x7F) + k is set when the low seven bits reach 0x80 - k.
    const uint64_t low_seven = word & kLowSeven;
    high |= word;
    from_c4 |= word & (low_seven + 0x3C3C3C3C3C3C3C3Cull);  // 0xC4 to 0xFF
    from_f0 |= word & (low_seven + 0x1010101010101010ull);  // 0xF0 to 0xFF
    const uint64_t continuation = word & ~(word << 1) & swar::kHighs;  // 10xxxxxx
    continuation_count += ((continuation >> 7) * swar::kOnes) >> 56;
  }
  void add(const uint8_t* p) { add_word(swar::load_lanes<uint64_t>(p)); }
  uint8_t largest() const {
    return (from_f0 & swar::kHighs) != 0 ? 0xF0 : (from_c4 & swar::kHighs) != 0 ? 0xC4 : (high & swar::kHighs) != 0 ? 0x80 : 0;
  }
  size_t continuations() const { return continuation_count; }
};

#if defined(__x86_64__) || defined(_M_X64)
// Sixteen bytes with SSE2: a running maximum, and the continuation bytes summed by lanes.
struct Sse2Kernel {
  static constexpr size_t kBlock = 16;

  __m128i maximum = _mm_setzero_si128();
  __m128i counts = _mm_setzero_si128();

  void add(const uint8_t* p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    maximum = _mm_max_epu8(maximum, block);
    const __m128i continuation = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                _mm_set1_epi8(static_cast<char>(0x80)));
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
using NativeKernel = Sse2Kernel;
#elif defined(__aarch64__)
// Sixteen bytes with Advanced SIMD: a running maximum, and the continuation bytes summed by lanes.
struct NeonKernel {
  static constexpr size_t kBlock = 16;

  uint8x16_t maximum = vdupq_n_u8(0);
  uint32x4_t counts = vdupq_n_u32(0);

  void add(const uint8_t* p) {
    const uint8x16_t block = vld1q_u8(p);
    maximum = vmaxq_u8(maximum, block);
    const uint8x16_t continuation = vceqq_u8(vandq_u8(block, vdupq_n_u8(0xC0)), vdupq_n_u8(0x80));
    counts = vpadalq_u16(counts, vpaddlq_u8(vandq_u8(continuation, vdupq_n_u8(1))));
  }
  uint8_t largest() const { return vmaxvq_u8(maximum); }
  size_t continuations() const { return vaddvq_u32(counts); }
};
using NativeKernel = NeonKernel;
#else
using NativeKernel = WordKernel;
#endif

}  // namespace census

template <class Kernel>
inline ByteCensus take_census_with(const uint8_t* bytes, size_t length) {
  Kernel blocks;
  size_t i = 0;
  for (; length - i >= Kernel::kBlock; i += Kernel::kBlock) blocks.add(bytes + i);
  census::WordKernel words;
  for (; length - i >= 8; i += 8) words.add(bytes + i);
  if (i != length) {
    uint8_t padded[8] = {};
    std::memcpy(padded, bytes + i, length - i);
    words.add(padded);
  }
  const uint8_t largest = blocks.largest() > words.largest() ? blocks.largest() : words.largest();
  return {largest, blocks.continuations() + words.continuations()};
}

inline ByteCensus take_census(const uint8_t* bytes, size_t length) {
  return take_census_with<census::NativeKernel>(bytes, length);
}

}  // namespace tarvix::simd
