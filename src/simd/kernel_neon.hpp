// AArch64 kernel: sixteen bytes per block with Advanced SIMD.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace tarvix::simd::neon {

struct Kernel {
  static constexpr size_t kBlock = 16;

  // Four bits per byte lane (a shift-narrow of the lane masks), set when the byte is a quote,
  // a backslash or a control byte.
  static uint64_t stop_mask(const uint8_t* p) {
    const uint8x16_t block = vld1q_u8(p);
    const uint8x16_t quote = vceqq_u8(block, vdupq_n_u8(0x22));
    const uint8x16_t backslash = vceqq_u8(block, vdupq_n_u8(0x5C));
    const uint8x16_t control = vcltq_u8(block, vdupq_n_u8(0x20));
    const uint8x16_t stops = vorrq_u8(vorrq_u8(quote, backslash), control);
    const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(stops), 4);
    return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
  }

  static unsigned first_index(uint64_t mask) { return static_cast<unsigned>(__builtin_ctzll(mask)) / 4; }
};

}  // namespace tarvix::simd::neon
