// One pass over a string's content that finds where its plain run ends (the first stop byte) and
// takes the census that sizes the `str` made of that run: ASCII text costs one extra test per
// block, and from the first block with a non-ASCII byte on the census is counted as the scan goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/text_kernel.hpp"

namespace tarvix::simd {

struct TextScan {
  size_t plain;          // the bytes before the first stop byte, or all of them when there is none
  size_t continuations;  // of the plain bytes, those from 0x80 to 0xBF
  // Not below the class of the largest plain byte: 0 (all ASCII), 0x80, 0xC4 or 0xF0; from 0x80
  // on, the text needs the census and a check of its UTF-8.
  uint8_t largest;
};

namespace text {

// The census of the run from the block at k, the first to hold a byte from 0x80 before its first
// stop byte. Apart from the ASCII loop, which stays small for the many short ASCII strings.
template <class Kernel>
[[gnu::noinline]] TextScan census_from(const uint8_t* bytes, size_t length, size_t k) {
  typename Kernel::Census census;
  for (;; k += Kernel::kBlock) {
    const bool whole = length - k >= Kernel::kBlock;
    const typename Kernel::Block block = whole ? Kernel::load(bytes + k) : load_padded<Kernel>(bytes + k, length - k);
    const uint64_t stops = Kernel::stop_lanes(block);
    if (stops == 0) {
      census.add(block);
      continue;
    }
    // A padded block always stops, at the end of the range at the latest.
    const size_t stop = first_lane<Kernel>(stops);
    census.add(Kernel::keep_below(block, stop));
    return {k + stop, census.continuations(), census.largest()};
  }
}

// The scan's answer for the block at k, which has a stop byte or a byte from 0x80.
template <class Kernel>
[[gnu::always_inline]] inline TextScan settle_block(const uint8_t* bytes, size_t length, size_t k,
                                                    typename Kernel::Block block) {
  const uint64_t stops = Kernel::stop_lanes(block);
  const size_t stop = stops != 0 ? first_lane<Kernel>(stops) : Kernel::kBlock;
  uint64_t high = Kernel::high_lanes(block);
  if (stop != Kernel::kBlock) high &= lanes_below<Kernel>(stop);
  if (high == 0) return {k + stop, 0, 0};
  return census_from<Kernel>(bytes, length, k);
}

}  // namespace text

// Scans `length` bytes for the first stop byte, counting the census of the bytes before it.
// Never reads outside the range: the last partial block is read from a padded copy.
template <class Kernel>
[[gnu::always_inline]] inline TextScan scan_text_with(const uint8_t* bytes, size_t length) {
  size_t k = 0;
  for (; length - k >= Kernel::kBlock; k += Kernel::kBlock) {
    const typename Kernel::Block block = Kernel::load(bytes + k);
    if (Kernel::stop_or_high(block) != 0) return text::settle_block<Kernel>(bytes, length, k, block);
  }
  return text::settle_block<Kernel>(bytes, length, k, text::load_padded<Kernel>(bytes + k, length - k));
}

[[gnu::always_inline]] inline TextScan scan_text(const uint8_t* bytes, size_t length) {
  return scan_text_with<text::NativeKernel>(bytes, length);
}

// The census of a whole range, stop bytes and all (`plain` is the length).
template <class Kernel>
inline TextScan take_census_with(const uint8_t* bytes, size_t length) {
  typename Kernel::Census census;
  size_t k = 0;
  for (; length - k >= Kernel::kBlock; k += Kernel::kBlock) census.add(Kernel::load(bytes + k));
  if (k != length) census.add(text::load_padded<Kernel>(bytes + k, length - k));
  return {length, census.continuations(), census.largest()};
}

inline TextScan take_census(const uint8_t* bytes, size_t length) {
  return take_census_with<text::NativeKernel>(bytes, length);
}

}  // namespace tarvix::simd
