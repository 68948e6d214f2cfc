// Writing a `str` as a JSON string: UTF-8 passed through, and only the quote, the backslash and
// the control bytes escaped (control bytes always as \u00XX with lower-case hex digits).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ser/output_buffer.hpp"
#include "simd/byte_scanner.hpp"
#include "simd/text_kernel.hpp"

namespace tarvix::ser {

namespace detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The JSON text of each byte that needs an escape (every stop byte is below 0x60), in the first
// bytes of its entry, with its length in the last: an escape is one store of the whole entry.
inline constexpr size_t kEscapeEntry = 8;
inline constexpr auto kEscapes = [] {
  std::array<std::array<uint8_t, kEscapeEntry>, 0x60> table{};
  for (uint8_t byte = 0; byte < table.size(); ++byte) {
    auto& entry = table[byte];
    if (!simd::is_stop_byte(byte)) continue;
    entry[0] = '\\';
    if (byte == '"' || byte == '\\') {
      entry[1] = byte;
      entry[kEscapeEntry - 1] = 2;
    } else {
      const uint8_t text[] = {'u', '0', '0', static_cast<uint8_t>(kHexDigits[byte >> 4]),
                              static_cast<uint8_t>(kHexDigits[byte & 0xF])};
      for (size_t i = 0; i < sizeof text; ++i) entry[1 + i] = text[i];
      entry[kEscapeEntry - 1] = 6;
    }
  }
  return table;
}();

// The escape of a stop byte at `at`, where kEscapeEntry bytes are free; returns its end.
[[gnu::always_inline]] inline uint8_t* put_escape(uint8_t* at, uint8_t stop_byte) {
  const auto& entry = kEscapes[stop_byte];
  std::memcpy(at, entry.data(), kEscapeEntry);
  return at + entry[kEscapeEntry - 1];
}

// The first `count` bytes of the block at `p` (a block of Kernel, whose stop lanes are `stops`),
// written at `at` with their stop bytes escaped; returns the end. The block is stored whole, and
// again after each escape from the byte after it on, so 2 * kBlock bytes from p are read and at
// most 6 * count + kBlock + 2 bytes from `at` are written.
template <class Kernel>
[[gnu::always_inline]] inline uint8_t* escape_block(uint8_t* at, const uint8_t* p, uint64_t stops, size_t count) {
  std::memcpy(at, p, Kernel::kBlock);
  size_t from = 0;
  for (stops = simd::text::one_bit_a_lane<Kernel>(stops); stops != 0; stops &= stops - 1) {
    const size_t lane = simd::text::first_lane<Kernel>(stops);
    at = put_escape(at + (lane - from), p[lane]);
    from = lane + 1;
    std::memcpy(at, p + from, Kernel::kBlock);
  }
  return at + (count - from);
}

// Bytes at `at` and after that a writer of escaped text may store beyond the text's end.
inline constexpr size_t kEscapedSlack = 32;

// Bytes with some stop bytes among them, a block at a time: each block's stop lanes found at once,
// the block copied whole, then every stop byte escaped in turn with the rest of the block copied
// after it. The last bytes (fewer than two blocks) are escaped from a copy followed by zeros, since
// the range is never read past its end; where `readable_before` bytes before the range (the string's
// plain start) make two blocks ending with the range, the copy is of those two blocks, which takes
// no copy of a varying length. Room is made for 6 output bytes an input byte a run of blocks at a
// time, so that a long string with an escape near its start does not take six times its length.
template <class Kernel>
[[gnu::noinline]] bool write_escaped_tail(OutputBuffer& out, const uint8_t* bytes, size_t length,
                                          size_t readable_before = 0) {
  constexpr size_t kBlock = Kernel::kBlock;
  constexpr size_t kBlocksAtOnce = 64;
  const uint8_t* const end = bytes + length;
  while (static_cast<size_t>(end - bytes) >= 2 * kBlock) {
    const size_t blocks = std::min((static_cast<size_t>(end - bytes) - kBlock) / kBlock, kBlocksAtOnce);
    if (!out.reserve(6 * kBlock * blocks + kEscapedSlack)) return false;
    uint8_t* at = out.tail();
    for (const uint8_t* const run_end = bytes + kBlock * blocks; bytes != run_end; bytes += kBlock) {
      const typename Kernel::Block block = Kernel::load(bytes);
      const uint64_t stops = Kernel::every_stop_lane(block);
      if (stops == 0) {
        std::memcpy(at, bytes, kBlock);
        at += kBlock;
      } else {
        at = escape_block<Kernel>(at, bytes, stops, kBlock);
      }
    }
    out.commit_to(at);
    readable_before += kBlock * blocks;
  }
  const size_t rest = static_cast<size_t>(end - bytes);
  if (rest == 0) return true;
  if (!out.reserve(6 * rest + kEscapedSlack)) return false;
  // Blocks from the copy read up to two blocks past their start, which the zeros after it cover.
  uint8_t copy[4 * kBlock];
  std::memset(copy + 2 * kBlock, 0, 2 * kBlock);
  const uint8_t* p;
  if (readable_before + rest >= 2 * kBlock) {
    std::memcpy(copy, end - 2 * kBlock, 2 * kBlock);
    p = copy + 2 * kBlock - rest;
  } else {
    std::memcpy(copy, bytes, rest);
    std::memset(copy + rest, 0, 2 * kBlock - rest);
    p = copy;
  }
  uint8_t* at = out.tail();
  for (size_t k = 0; k < rest; k += kBlock) {
    const size_t count = std::min(rest - k, kBlock);
    uint64_t stops = Kernel::every_stop_lane(Kernel::load(p + k));
    if (count != kBlock) stops &= simd::text::lanes_below<Kernel>(count);
    at = escape_block<Kernel>(at, p + k, stops, count);
  }
  out.commit_to(at);
  return true;
}

}  // namespace detail

// Returns false only when memory runs out.
[[gnu::always_inline]] inline bool write_json_string(OutputBuffer& out, const uint8_t* bytes, size_t length) {
  if (length > SIZE_MAX - 2 || !out.reserve(length + 2)) return false;
  out.push_reserved('"');
  if (length <= 16 && simd::short_range_is_plain(bytes, length)) {
    out.append_reserved(bytes, length);
    out.push_reserved('"');
    return true;
  }
  const size_t plain = simd::copy_plain_run(out.tail(), bytes, length);
  out.commit(plain);
  if (plain != length) {
    if (!detail::write_escaped_tail<simd::text::NativeKernel>(out, bytes + plain, length - plain, plain)) return false;
    return out.push_byte('"');
  }
  // Room for the closing quote was reserved with the string.
  out.push_reserved('"');
  return true;
}

// A dict key of at most kShortKeyLength bytes with nothing to escape, written with the comma
// before it (unless it is the first) and the colon after it into kShortKeyRoom bytes that the
// caller reserved: most keys are short, and the general string path spends more on its checks
// than on their bytes. Returns false, having written nothing, for a key that needs that path.
inline constexpr size_t kShortKeyLength = 16;
inline constexpr size_t kShortKeyRoom = kShortKeyLength + 4;

[[gnu::always_inline]] inline bool write_short_key_reserved(OutputBuffer& out, const uint8_t* bytes, size_t length,
                                                            bool comma) {
  if (length > kShortKeyLength || !simd::short_range_is_plain(bytes, length)) return false;
  if (comma) out.push_reserved(',');
  out.push_reserved('"');
  out.append_reserved(bytes, length);
  out.push_reserved('"');
  out.push_reserved(':');
  return true;
}

}  // namespace tarvix::ser
