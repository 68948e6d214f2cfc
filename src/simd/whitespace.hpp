// Skipping whitespace (space, tab, line feed, carriage return). Most tokens are preceded by no
// whitespace or by one byte; indented documents have long runs, which go a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace tarvix::simd {

// A byte is whitespace when it is at most 0x20 and its bit in this mask is set.
inline constexpr bool is_json_whitespace(uint8_t byte) {
  return byte <= 0x20 && ((uint64_t{0x100002600} >> byte) & 1) != 0;
}

namespace detail {

// The index of the first byte of the 16 at `p` that is not whitespace, or 16.
inline unsigned first_non_whitespace16(const uint8_t* p) {
#if defined(__x86_64__) || defined(_M_X64)
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i space = _mm_cmpeq_epi8(block, _mm_set1_epi8(' '));
  const __m128i tab = _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'));
  const __m128i line_feed = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
  const __m128i carriage_return = _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'));
  const __m128i whitespace = _mm_or_si128(_mm_or_si128(space, tab), _mm_or_si128(line_feed, carriage_return));
  const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(whitespace)) & 0xFFFF;
  return other != 0 ? static_cast<unsigned>(__builtin_ctz(other)) : 16;
#elif defined(__aarch64__)
  const uint8x16_t block = vld1q_u8(p);
  const uint8x16_t whitespace = vorrq_u8(vorrq_u8(vceqq_u8(block, vdupq_n_u8(' ')), vceqq_u8(block, vdupq_n_u8('\t'))),
                                         vorrq_u8(vceqq_u8(block, vdupq_n_u8('\n')), vceqq_u8(block, vdupq_n_u8('\r'))));
  const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(vmvnq_u8(whitespace)), 4);
  const uint64_t other = vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
  return other != 0 ? static_cast<unsigned>(__builtin_ctzll(other)) / 4 : 16;
#else
  for (unsigned i = 0; i < 16; ++i) {
    if (!is_json_whitespace(p[i])) return i;
  }
  return 16;
#endif
}

}  // namespace detail

// The first byte at or after `p` that is not whitespace, or `end`.
[[gnu::always_inline]] inline const uint8_t* skip_whitespace(const uint8_t* p, const uint8_t* end) {
  if (p == end || !is_json_whitespace(*p)) return p;
  ++p;
  if (p != end && !is_json_whitespace(*p)) return p;
  while (end - p >= 16) {
    const unsigned skipped = detail::first_non_whitespace16(p);
    p += skipped;
    if (skipped != 16) return p;
  }
  while (p != end && is_json_whitespace(*p)) ++p;
  return p;
}

}  // namespace tarvix::simd
