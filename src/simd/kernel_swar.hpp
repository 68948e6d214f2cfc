// Portable kernel: eight bytes at a time in a 64-bit word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvix::simd::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// The bytes at `p` as a little-endian word: byte i in lane i, whatever the CPU's byte order.
template <class Word>
[[gnu::always_inline]] inline Word load_lanes(const uint8_t* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = sizeof word == 8 ? __builtin_bswap64(word) : __builtin_bswap32(word);
#endif
  return word;
}

// Sets the high bit of every byte lane that is below `bound` (bound at most 0x80). A borrow can
// also flag lanes above a flagged one, never below it, so the lowest flag is always exact.
[[gnu::always_inline]] inline uint64_t lanes_below(uint64_t word, uint8_t bound) {
  return (word - kOnes * bound) & ~word & kHighs;
}

[[gnu::always_inline]] inline uint64_t lanes_equal(uint64_t word, uint8_t value) {
  return lanes_below(word ^ (kOnes * value), 1);
}

// High bit set in each lane holding a quote, a backslash or a control byte; only the lowest set
// lane is guaranteed exact, which is all the scanner looks at.
[[gnu::always_inline]] inline uint64_t stop_lanes(uint64_t word) {
  return lanes_below(word, 0x20) | lanes_equal(word, 0x22) | lanes_equal(word, 0x5C);
}

// The generic scanner's block kernel when no vector unit is used.
struct Kernel {
  static constexpr const char kName[] = "swar";
  static constexpr size_t kBlock = 8;

  static uint64_t stop_mask(const uint8_t* p) { return stop_lanes(load_lanes<uint64_t>(p)); }

  // The leading bytes of the block before its first stop byte, rounded down to a multiple of 4.
  static size_t plain_prefix(const uint8_t*, uint64_t mask) { return (__builtin_ctzll(mask) / 8) & ~3u; }

  // The lowest flagged lane is exact.
  static size_t first_stop(const uint8_t*, uint64_t mask) { return __builtin_ctzll(mask) / 8; }

  // The upper four lanes are filled with a plain byte so they never flag.
  static bool half_has_stop(const uint8_t* p) {
    return stop_lanes(uint64_t{load_lanes<uint32_t>(p)} | 0x4141414100000000ull) != 0;
  }
};

}  // namespace tarvix::simd::swar
