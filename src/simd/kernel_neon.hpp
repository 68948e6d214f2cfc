// AArch64 kernel: eight bytes per block with Advanced SIMD.
//
// The block is duplicated into both halves of a 16-lane vector so that one equality compare
// against the pattern (eight backslashes, eight quotes) tests both bytes at once; control bytes
// come from an unsigned compare of the low half. The horizontal maximum folds all lanes into one
// byte, whose lowest bit says whether the block holds a stop byte.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/kernel_swar.hpp"

namespace tarvix::simd::neon {

inline constexpr uint8_t kPattern[16] = {0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
                                         0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};

inline constexpr uint8_t kControlThreshold[16] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct Kernel {
  static constexpr const char kName[] = "neon";
  static constexpr size_t kBlock = 8;

  // Nonzero when the eight bytes at `p` hold a stop byte. The threshold's upper lanes are zero,
  // so the control compare flags only the low copy of the block.
  static uint64_t stop_mask(const uint8_t* p) {
    const uint8x16_t both_halves = vreinterpretq_u8_u64(vdupq_n_u64(swar::load_lanes<uint64_t>(p)));
    const uint8x16_t backslash_or_quote = vceqq_u8(both_halves, vld1q_u8(kPattern));
    const uint8x16_t control = vcgtq_u8(vld1q_u8(kControlThreshold), both_halves);
    return vmaxvq_u8(vorrq_u8(backslash_or_quote, control)) & 1u;
  }

  // For a block with a stop byte: its first four bytes are plain exactly when the stop byte lies
  // in the second half.
  static size_t plain_prefix(const uint8_t* p, uint64_t) { return half_has_stop(p) ? 0 : 4; }

  // For a block with a stop byte: the three tests on the eight bytes alone give one byte of all
  // ones per stop byte, read back as a word (lane i in bits 8i to 8i + 7).
  static size_t first_stop(const uint8_t* p, uint64_t) {
    const uint8x8_t block = vcreate_u8(swar::load_lanes<uint64_t>(p));
    const uint8x8_t stops = vorr_u8(vorr_u8(vceq_u8(block, vdup_n_u8(0x22)), vceq_u8(block, vdup_n_u8(0x5C))),
                                    vclt_u8(block, vdup_n_u8(0x20)));
    return static_cast<size_t>(__builtin_ctzll(vget_lane_u64(vreinterpret_u64_u8(stops), 0))) / 8;
  }

  // Whether the four bytes at `p` hold a stop byte. One 8-lane compare tests two conditions:
  // lanes 0 to 3 hold four quotes against the input (equal means a quote), lanes 4 to 7 the
  // input against four spaces (below means a control byte). Backslashes take a third compare,
  // of the input widened to 16-bit lanes (the filler spaces never equal 0x005C).
  static bool half_has_stop(const uint8_t* p) {
    const uint64_t four = swar::load_lanes<uint32_t>(p);
    const uint8x8_t quotes_then_input = vcreate_u8(0x22222222ull | four << 32);
    const uint8x8_t input_then_spaces = vcreate_u8(four | 0x2020202000000000ull);
    const uint8x8_t low_lanes = vcreate_u8(0x00000000FFFFFFFFull);
    const uint8x8_t quote_or_control = vbsl_u8(low_lanes, vceq_u8(quotes_then_input, input_then_spaces),
                                               vcgt_u8(input_then_spaces, quotes_then_input));
    const uint16x8_t backslash = vceqq_u16(vmovl_u8(input_then_spaces), vdupq_n_u16(0x005C));
    return ((vmaxv_u8(quote_or_control) | vmaxvq_u16(backslash)) & 1u) != 0;
  }
};

}  // namespace tarvix::simd::neon
