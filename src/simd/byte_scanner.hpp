// The byte scanner: how many leading bytes of a range are certainly free of the bytes that string
// handling must look at one by one (quote, backslash, control bytes).
//
// One generic algorithm; the per-CPU part is a block kernel with two operations, `stop_mask`
// (a bit pattern of the stop bytes in one block) and `first_index` (the lowest flagged byte).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/kernel_swar.hpp"
#if defined(__x86_64__) || defined(_M_X64)
#include "simd/kernel_sse2.hpp"
#elif defined(__aarch64__)
#include "simd/kernel_neon.hpp"
#endif

namespace tarvix::simd {

#if defined(__x86_64__) || defined(_M_X64)
using NativeKernel = sse2::Kernel;
#elif defined(__aarch64__)
using NativeKernel = neon::Kernel;
#else
using NativeKernel = swar::Kernel;
#endif

inline constexpr bool is_stop_byte(uint8_t byte) { return byte < 0x20 || byte == 0x22 || byte == 0x5C; }

// Returns k, a multiple of 4 and at most `length`: no byte before k is a stop byte, and either the
// first stop byte lies at k to k + 3 or fewer than four bytes remain after k (those are left to
// the caller unexamined). Precisely, k is the first stop byte's position (or `length` when there
// is none) rounded down to a multiple of 4. Never reads outside the range.
template <class Kernel>
[[gnu::always_inline]] inline size_t skip_plain_with(const uint8_t* bytes, size_t length) {
  size_t k = 0;
  for (; Kernel::kBlock <= length - k; k += Kernel::kBlock) {
    if (const uint64_t mask = Kernel::stop_mask(bytes + k)) {
      return (k + Kernel::first_index(mask)) & ~size_t{3};
    }
  }
  if constexpr (Kernel::kBlock > 8) {
    if (length - k >= 8) {
      if (const uint64_t lanes = swar::stop_lanes_in_word(bytes + k)) {
        return (k + swar::first_lane(lanes)) & ~size_t{3};
      }
      k += 8;
    }
  }
  if (length - k >= 4) {
    if (swar::stop_lanes_in_half(bytes + k) == 0) k += 4;
  }
  return k;
}

[[gnu::always_inline]] inline size_t skip_plain(const uint8_t* bytes, size_t length) {
  return skip_plain_with<NativeKernel>(bytes, length);
}

// The exact length of the run of plain bytes at the start of the range: the scanner's answer,
// then the up to three bytes it leaves unexamined.
[[gnu::always_inline]] inline size_t plain_run(const uint8_t* bytes, size_t length) {
  size_t plain = skip_plain(bytes, length);
  while (plain != length && !is_stop_byte(bytes[plain])) ++plain;
  return plain;
}

}  // namespace tarvix::simd
