// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "de/error.hpp"
#include "simd/byte_census.hpp"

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

// The shape of a `str` of UTF-8 text, read from its bytes as if they were well-formed: the number
// of code points (bytes that do not continue a sequence) and the largest code point's class,
// which the largest byte gives (it is the largest lead): C2 and C3 lead to at most U+00FF, the
// other leads up to EF to at most U+FFFF, the leads from F0 beyond.
struct Utf8Shape {
  size_t code_points;
  uint32_t max_char;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF
};

inline Utf8Shape utf8_shape(const uint8_t* bytes, size_t length) {
  const simd::ByteCensus census = simd::take_census(bytes, length);
  const uint32_t max_char = census.largest >= 0xF0   ? 0x10FFFF
                            : census.largest >= 0xC4 ? 0xFFFF
                            : census.largest >= 0x80 ? 0xFF
                                                     : 0x7F;
  return {length - census.continuations, max_char};
}

// Writes the code points of UTF-8 text as the units of a `str`'s storage (1, 2 or 4 bytes each),
// checking that it is well-formed as it goes: false at the first ill-formed sequence, after
// having written only the code points before it. With `out` sized by `utf8_shape`, every unit
// written fits (its lead byte was counted) and stays within the storage. ASCII runs are widened
// eight bytes at a time.
template <class Unit>
inline bool transcode_utf8(const uint8_t* bytes, size_t length, Unit* out) {
  const uint8_t* const end = bytes + length;
  while (bytes != end) {
    const uint32_t lead = *bytes;
    uint32_t code_point;
    if (lead < 0x80) {
      uint64_t word;
      if (end - bytes >= 8 && (std::memcpy(&word, bytes, sizeof word), (word & 0x8080808080808080ull) == 0)) {
        for (int k = 0; k < 8; ++k) out[k] = bytes[k];
        bytes += 8;
        out += 8;
        continue;
      }
      code_point = lead;
      bytes += 1;
    } else if (lead < 0xE0) {
      if (lead < 0xC2 || end - bytes < 2 || (bytes[1] & 0xC0) != 0x80) return false;
      code_point = ((lead & 0x1F) << 6) | (bytes[1] & 0x3Fu);
      bytes += 2;
    } else if (lead < 0xF0) {
      if (end - bytes < 3 || (((bytes[1] & 0xC0) ^ 0x80) | ((bytes[2] & 0xC0) ^ 0x80)) != 0) return false;
      code_point = ((lead & 0x0F) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
      // Overlong forms and surrogates.
      if (code_point < 0x800 || code_point - 0xD800 < 0x800) return false;
      bytes += 3;
    } else {
      if (end - bytes < 4 || (((bytes[1] & 0xC0) ^ 0x80) | ((bytes[2] & 0xC0) ^ 0x80) | ((bytes[3] & 0xC0) ^ 0x80)) != 0) {
        return false;
      }
      code_point = ((lead & 0x07) << 18) | ((bytes[1] & 0x3Fu) << 12) | ((bytes[2] & 0x3Fu) << 6) | (bytes[3] & 0x3Fu);
      if (lead > 0xF4 || code_point < 0x10000 || code_point > 0x10FFFF) return false;
      bytes += 4;
    }
    *out++ = static_cast<Unit>(code_point);
  }
  return true;
}

inline bool is_well_formed_utf8(const uint8_t* bytes, size_t length) {
  return !find_invalid_utf8(bytes, length).has_value();
}

}  // namespace tarvix::de
