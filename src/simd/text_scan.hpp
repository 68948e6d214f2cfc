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

// The scan's answer for the block at k, whose lanes `flags` (its stop_or_high) are not all clear:
// where its first flagged lane is a stop byte, the run is ASCII up to there.
template <class Kernel>
[[gnu::always_inline]] inline TextScan settle_block(const uint8_t* bytes, size_t length, size_t k,
                                                    typename Kernel::Block block, uint64_t flags) {
  if ((Kernel::stop_lanes(block) & flags & (0 - flags)) != 0) return {k + first_lane<Kernel>(flags), 0, 0};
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
    if (const uint64_t flags = Kernel::stop_or_high(block)) return text::settle_block<Kernel>(bytes, length, k, block, flags);
  }
  const typename Kernel::Block last = text::load_padded<Kernel>(bytes + k, length - k);
  return text::settle_block<Kernel>(bytes, length, k, last, Kernel::stop_or_high(last));
}

[[gnu::always_inline]] inline TextScan scan_text(const uint8_t* bytes, size_t length) {
  return scan_text_with<text::NativeKernel>(bytes, length);
}

// The census of a whole range, stop bytes and all (`plain` is the length). With `kZeroPadded`, the
// range is followed by at least kBlock zero bytes, which the last block reads instead of a copy.
template <class Kernel, bool kZeroPadded = false>
inline TextScan take_census_with(const uint8_t* bytes, size_t length) {
  typename Kernel::Census census;
  size_t k = 0;
  for (; length - k >= Kernel::kBlock; k += Kernel::kBlock) census.add(Kernel::load(bytes + k));
  if (k != length) census.add(kZeroPadded ? Kernel::load(bytes + k) : text::load_padded<Kernel>(bytes + k, length - k));
  return {length, census.continuations(), census.largest()};
}

template <bool kZeroPadded = false>
inline TextScan take_census(const uint8_t* bytes, size_t length) {
  return take_census_with<text::NativeKernel, kZeroPadded>(bytes, length);
}

}  // namespace tarvix::simd
