// The byte scanner: how many leading bytes of a range are certainly free of the bytes that string
// handling must look at one by one (quote, backslash, control bytes).
//
// One generic algorithm over per-CPU block kernels. A kernel has a name `kName` (the module
// carries the native kernel's, see module/module.cpp), a block width `kBlock` and:
//   stop_mask(p)          nonzero when the block at p holds a stop byte;
//   plain_prefix(p, m)    for such a block (m its stop mask), how many of its leading bytes come
//                         before the first stop byte, rounded down to a multiple of 4;
//   first_stop(p, m)      for such a block, the exact position of its first stop byte;
//   half_has_stop(p)      whether the four bytes at p hold a stop byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  const size_t block_limit = length - length % Kernel::kBlock;
  size_t k = 0;
  for (; k != block_limit; k += Kernel::kBlock) {
    if (const uint64_t mask = Kernel::stop_mask(bytes + k)) return k + Kernel::plain_prefix(bytes + k, mask);
  }
  // Wide kernels finish with one eight-byte block of the word kernel.
  if constexpr (Kernel::kBlock > swar::Kernel::kBlock) {
    if (length - k >= swar::Kernel::kBlock) {
      if (const uint64_t mask = swar::Kernel::stop_mask(bytes + k)) {
        return k + swar::Kernel::plain_prefix(bytes + k, mask);
      }
      k += swar::Kernel::kBlock;
    }
  }
  // The four-byte window is read only when four bytes remain.
  if (length - k >= 4 && !Kernel::half_has_stop(bytes + k)) k += 4;
  return k;
}

[[gnu::always_inline]] inline size_t skip_plain(const uint8_t* bytes, size_t length) {
  return skip_plain_with<NativeKernel>(bytes, length);
}

// Whether a range of at most 16 bytes holds no stop byte. Two overlapping words (or half words, or
// for fewer than four bytes the first, middle and last byte) cover the range, so the answer takes
// no loop: short strings, keys above all, vary in length, and the exits of the scanner's loops
// are branches the CPU guesses wrong for them.
[[gnu::always_inline]] inline bool short_range_is_plain(const uint8_t* bytes, size_t length) {
  using swar::load_lanes;
  if (length >= 8) {
    return (swar::stop_lanes(load_lanes<uint64_t>(bytes)) | swar::stop_lanes(load_lanes<uint64_t>(bytes + length - 8))) == 0;
  }
  if (length >= 4) {
    return swar::stop_lanes(load_lanes<uint32_t>(bytes) | (uint64_t{load_lanes<uint32_t>(bytes + length - 4)} << 32)) == 0;
  }
  // Fewer than four bytes: the first, middle and last looked up.
  static constexpr auto kStop = [] {
    std::array<uint8_t, 256> stop{};
    for (size_t byte = 0; byte < 256; ++byte) stop[byte] = is_stop_byte(static_cast<uint8_t>(byte)) ? 1 : 0;
    return stop;
  }();
  return length == 0 || (kStop[bytes[0]] | kStop[bytes[length / 2]] | kStop[bytes[length - 1]]) == 0;
}

// The exact length of the run of plain bytes at the start of the range (the first stop byte's
// position, or the length): the blocks of the scanner, the first stop byte placed exactly within
// the block that holds it, and a byte loop over the last few bytes. Never reads outside the range.
template <class Kernel>
[[gnu::always_inline]] inline size_t plain_run_with(const uint8_t* bytes, size_t length) {
  const size_t block_limit = length - length % Kernel::kBlock;
  size_t k = 0;
  for (; k != block_limit; k += Kernel::kBlock) {
    if (const uint64_t mask = Kernel::stop_mask(bytes + k)) return k + Kernel::first_stop(bytes + k, mask);
  }
  if constexpr (Kernel::kBlock > swar::Kernel::kBlock) {
    if (length - k >= swar::Kernel::kBlock) {
      if (const uint64_t mask = swar::Kernel::stop_mask(bytes + k)) return k + swar::Kernel::first_stop(bytes + k, mask);
      k += swar::Kernel::kBlock;
    }
  }
  while (k != length && !is_stop_byte(bytes[k])) ++k;
  return k;
}

[[gnu::always_inline]] inline size_t plain_run(const uint8_t* bytes, size_t length) {
  return plain_run_with<NativeKernel>(bytes, length);
}

// The same answer, for ranges that are usually plain to their end (a string being written). A
// range of a block or more ends with the one block that ends where the range does, whose lanes
// before the blocks already tested are plain, so a range without a stop byte costs no test of
// smaller pieces and no byte loop, whose exits the CPU would have to guess.
template <class Kernel>
[[gnu::always_inline]] inline size_t string_plain_run_with(const uint8_t* bytes, size_t length) {
  if (length < Kernel::kBlock) return plain_run_with<Kernel>(bytes, length);
  const size_t block_limit = length - length % Kernel::kBlock;
  // Whole blocks only: no tail for plain_run_with to finish.
  const size_t plain = plain_run_with<Kernel>(bytes, block_limit);
  if (plain != block_limit || block_limit == length) return plain;
  const size_t last = length - Kernel::kBlock;
  const uint64_t mask = Kernel::stop_mask(bytes + last);
  return mask == 0 ? length : last + Kernel::first_stop(bytes + last, mask);
}

// Copies the block at `p` to `out` and returns its stop mask: the block is loaded once for both.
template <class Kernel>
[[gnu::always_inline]] inline uint64_t copy_block_with(uint8_t* out, const uint8_t* p) {
  uint8_t block[Kernel::kBlock];
  std::memcpy(block, p, Kernel::kBlock);
  std::memcpy(out, block, Kernel::kBlock);
  return Kernel::stop_mask(block);
}

// string_plain_run_with's answer, with the plain bytes copied to `out` on the way, which saves a string
// being written a second pass over its bytes. `out` has room for `length` bytes and does not
// overlap the range; bytes after the plain run may be written too (the caller writes over them).
template <class Kernel>
[[gnu::always_inline]] inline size_t copy_plain_run_with(uint8_t* out, const uint8_t* bytes, size_t length) {
  if (length < Kernel::kBlock) {
    const size_t plain = plain_run_with<Kernel>(bytes, length);
    if (plain != 0) std::memcpy(out, bytes, plain);  // an empty range may come with no room at all
    return plain;
  }
  const size_t last = length - Kernel::kBlock;
  for (size_t k = 0; k < last; k += Kernel::kBlock) {
    if (const uint64_t mask = copy_block_with<Kernel>(out + k, bytes + k)) return k + Kernel::first_stop(bytes + k, mask);
  }
  // The block that ends where the range does; its lanes that overlap the blocks before are plain.
  const uint64_t mask = copy_block_with<Kernel>(out + last, bytes + last);
  return mask == 0 ? length : last + Kernel::first_stop(bytes + last, mask);
}

[[gnu::always_inline]] inline size_t copy_plain_run(uint8_t* out, const uint8_t* bytes, size_t length) {
  return copy_plain_run_with<NativeKernel>(out, bytes, length);
}

}  // namespace tarvix::simd
