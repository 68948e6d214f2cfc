// x86-64 kernel: sixteen bytes per block with SSE2, which every x86-64 CPU has.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "simd/kernel_swar.hpp"

namespace tarvix::simd::sse2 {

struct Kernel {
  static constexpr const char kName[] = "sse2";
  static constexpr size_t kBlock = 16;

  // Bit i is set when byte i is a quote, a backslash or a control byte.
  static uint64_t stop_mask(const uint8_t* p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8(0x22));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8(0x5C));
    // Unsigned b < 0x20 exactly when min(b, 0x1F) == b.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const __m128i stops = _mm_or_si128(_mm_or_si128(quote, backslash), control);
    return static_cast<uint32_t>(_mm_movemask_epi8(stops));
  }

  // The leading bytes of the block before its first stop byte, rounded down to a multiple of 4.
  static size_t plain_prefix(const uint8_t*, uint64_t mask) { return __builtin_ctzll(mask) & ~3u; }

  static size_t first_stop(const uint8_t*, uint64_t mask) { return __builtin_ctzll(mask); }

  static bool half_has_stop(const uint8_t* p) { return swar::Kernel::half_has_stop(p); }
};

}  // namespace tarvix::simd::sse2
