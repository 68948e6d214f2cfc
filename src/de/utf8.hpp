// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "de/error.hpp"
#include "simd/text_scan.hpp"

namespace tarvix::de {

inline bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The first ill-formed sequence of `bytes`, or nothing when all of it is well-formed. The length
// of an invalid sequence is the number of bytes up to the first one that cannot continue it.
inline std::optional<Utf8Failure> find_invalid_utf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    // ASCII runs go eight bytes at a time.
    while (length - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == length) break;
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The valid range of the second byte depends on the lead byte; it excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    uint8_t low = 0x80, high = 0xBF;
    size_t width;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Utf8Failure{i, 1};
    }
    if (i + 1 == length) return Utf8Failure{i, 0};
    if (bytes[i + 1] < low || bytes[i + 1] > high) return Utf8Failure{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k == length) return Utf8Failure{i, 0};
      if (!is_continuation(bytes[i + k])) return Utf8Failure{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// The shape of a `str` of UTF-8 text, read from its census as if it were well-formed: the number
// of code points (bytes that do not continue a sequence) and the largest code point's class,
// which the largest byte gives (it is the largest lead): C2 and C3 lead to at most U+00FF, the
// other leads up to EF to at most U+FFFF, the leads from F0 beyond.
struct Utf8Shape {
  size_t code_points;
  uint32_t max_char;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF
};

inline Utf8Shape utf8_shape(const simd::TextScan& census) {
  const uint32_t max_char = census.largest >= 0xF0   ? 0x10FFFF
                            : census.largest >= 0xC4 ? 0xFFFF
                            : census.largest >= 0x80 ? 0xFF
                                                     : 0x7F;
  return {census.plain - census.continuations, max_char};
}

namespace utf8_detail {

// The sequence of two to four bytes whose lead (from 0x80) is at `p`, checked and written as one
// unit: false when it is ill-formed or runs past `end`.
template <class Unit>
[[gnu::always_inline]] inline bool take_sequence(const uint8_t*& p, const uint8_t* end, Unit*& out) {
  const uint32_t lead = *p;
  uint32_t code_point;
  if (lead < 0xE0) {
    if (lead < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
    code_point = ((lead & 0x1F) << 6) | (p[1] & 0x3Fu);
    p += 2;
  } else if (lead < 0xF0) {
    if (end - p < 3 || (((p[1] & 0xC0) ^ 0x80) | ((p[2] & 0xC0) ^ 0x80)) != 0) return false;
    code_point = ((lead & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // Overlong forms and surrogates.
    if (code_point < 0x800 || code_point - 0xD800 < 0x800) return false;
    p += 3;
  } else {
    if (end - p < 4 || (((p[1] & 0xC0) ^ 0x80) | ((p[2] & 0xC0) ^ 0x80) | ((p[3] & 0xC0) ^ 0x80)) != 0) return false;
    code_point = ((lead & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (lead > 0xF4 || code_point < 0x10000 || code_point > 0x10FFFF) return false;
    p += 4;
  }
  *out++ = static_cast<Unit>(code_point);
  return true;
}

// The scalar transcoder, for what is left after the blocks; ASCII runs are widened eight bytes at
// a time.
template <class Unit>
inline bool transcode_rest(const uint8_t* p, const uint8_t* end, Unit*& out) {
  while (p != end) {
    if (*p >= 0x80) {
      if (!take_sequence(p, end, out)) return false;
      continue;
    }
    uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, sizeof word), (word & 0x8080808080808080ull) == 0)) {
      for (int k = 0; k < 8; ++k) out[k] = p[k];
      p += 8;
      out += 8;
      continue;
    }
    *out++ = *p++;
  }
  return true;
}

enum class BlocksEnd { Finished, IllFormed, Stopped };

// Sequences of `kLength` bytes (2 to 4), the first one's lead at `p`, four at a time while the
// fourth lead's place holds a lead of that length too and all four are well-formed. Each
// sequence taken has its lead counted, so its units fit.
template <class Kernel, size_t kLength, class Unit>
[[gnu::always_inline]] inline bool take_quad(const uint8_t* p, Unit* out) {
  if constexpr (kLength == 2) return Kernel::take_two_byte_quad(p, out);
  else if constexpr (kLength == 3) return Kernel::take_three_byte_quad(p, out);
  else return Kernel::take_four_byte_quad(p, out);
}

template <class Kernel, size_t kLength, class Unit>
[[gnu::always_inline]] inline void take_quads(const uint8_t*& p, const uint8_t* end, const uint8_t* readable_end, Unit*& out) {
  // The lead's high bits: 110, 1110 or 11110.
  constexpr uint8_t kLeadBits = static_cast<uint8_t>(0xFF00 >> (kLength + 1)), kLead = static_cast<uint8_t>(kLeadBits << 1);
  while (readable_end - p >= 16 && end - p >= static_cast<ptrdiff_t>(4 * kLength) &&
         (p[3 * kLength] & kLeadBits) == kLead && take_quad<Kernel, kLength>(p, out)) {
    p += 4 * kLength;
    out += 4;
  }
}

// The blocks of the transcoder, from `p` to `end` while a whole block can be read (before
// `readable_end`) and written (`out` up to `out_limit`): each block's bytes widened into the
// storage at once and kept up to its first byte from 0x80, then the multi-byte sequences from
// there, one after another, until the next ASCII byte. ASCII runs thus cost no branch a byte,
// and the sequences one branch each on their length, which text in one script repeats. In
// storage of two or four bytes a character, runs of two-byte sequences (the alphabets from Greek
// to Arabic) and of three-byte sequences (the scripts of East Asia) go four at a time, and in
// storage of four bytes runs of four-byte sequences (emoji) too; Latin-1 text, whose two-byte
// sequences come one by one, is left without that test. Bytes are read up to `readable_end`.
template <class Kernel, class Unit>
[[gnu::always_inline]] inline BlocksEnd transcode_blocks(const uint8_t*& p, const uint8_t* end, const uint8_t* readable_end,
                                                         Unit*& out, const Unit* out_limit) {
  const uint8_t* const block_limit = readable_end - Kernel::kBlock;
  while (p < end && p <= block_limit && out <= out_limit) {
    const typename Kernel::Block block = Kernel::load(p);
    Kernel::template store_units<Unit>(out, block);
    const uint64_t high = Kernel::high_lanes(block);
    const size_t ascii = high != 0 ? simd::text::first_lane<Kernel>(high) : Kernel::kBlock;
    if (ascii >= static_cast<size_t>(end - p)) {
      // The text ends within the block's ASCII lanes.
      out += end - p;
      p = end;
      return BlocksEnd::Finished;
    }
    p += ascii;
    out += ascii;
    if (ascii == Kernel::kBlock) continue;
    do {
      if constexpr (sizeof(Unit) > 1) {
        if (const uint8_t lead = *p; (lead & 0xF0) == 0xE0) {
          take_quads<Kernel, 3>(p, end, readable_end, out);
        } else if ((lead & 0xE0) == 0xC0) {
          take_quads<Kernel, 2>(p, end, readable_end, out);
        } else if constexpr (sizeof(Unit) == 4) {
          if ((lead & 0xF8) == 0xF0) take_quads<Kernel, 4>(p, end, readable_end, out);
        }
        if (p == end || *p < 0x80) break;
      }
      if (!take_sequence(p, end, out)) return BlocksEnd::IllFormed;
    } while (p != end && *p >= 0x80);
  }
  return p == end ? BlocksEnd::Finished : BlocksEnd::Stopped;
}

}  // namespace utf8_detail

// Writes the code points of UTF-8 text as the units of a `str`'s storage (1, 2 or 4 bytes each),
// checking that it is well-formed as it goes: false at the first ill-formed sequence. `units` is
// the storage's size from `utf8_shape` of the same bytes: every unit written fits (its lead byte
// was counted) and stays within the storage. `readable` (at least `length`) is how many bytes
// from `bytes` on may be read, the text's own and those after it, which are never used.
//
// The blocks go on while a whole one can be read; the last units, fewer than a block, are
// written into a buffer of two blocks and copied from there, so that a short text is transcoded
// by blocks too. What cannot be read a block at a time is left to the scalar transcoder.
template <class Kernel, class Unit>
inline bool transcode_utf8_with(const uint8_t* bytes, size_t length, size_t readable, Unit* out, size_t units) {
  using utf8_detail::BlocksEnd;
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + length;
  if (readable >= Kernel::kBlock) {
    const uint8_t* const readable_end = bytes + readable;
    Unit* const out_end = out + units;
    if (units >= Kernel::kBlock) {
      const BlocksEnd ended = utf8_detail::transcode_blocks<Kernel>(p, end, readable_end, out, out_end - Kernel::kBlock);
      if (ended != BlocksEnd::Stopped) return ended == BlocksEnd::Finished;
    }
    if (readable_end - p >= static_cast<ptrdiff_t>(Kernel::kBlock)) {
      // Fewer than a block of units are left, and the buffer's writes never reach past its
      // second block.
      Unit buffer[2 * Kernel::kBlock];
      Unit* written = buffer;
      const BlocksEnd ended = utf8_detail::transcode_blocks<Kernel>(p, end, readable_end, written, buffer + Kernel::kBlock);
      if (ended == BlocksEnd::IllFormed) return false;
      if (ended == BlocksEnd::Stopped && !utf8_detail::transcode_rest(p, end, written)) return false;
      std::memcpy(out, buffer, static_cast<size_t>(written - buffer) * sizeof(Unit));
      return true;
    }
  }
  return utf8_detail::transcode_rest(p, end, out);
}

template <class Unit>
inline bool transcode_utf8(const uint8_t* bytes, size_t length, size_t readable, Unit* out, size_t units) {
  return transcode_utf8_with<simd::text::NativeKernel>(bytes, length, readable, out, units);
}

inline bool is_well_formed_utf8(const uint8_t* bytes, size_t length) {
  return !find_invalid_utf8(bytes, length).has_value();
}

}  // namespace tarvix::de
