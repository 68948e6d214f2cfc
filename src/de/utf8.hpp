// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "de/error.hpp"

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

inline bool is_well_formed_utf8(const uint8_t* bytes, size_t length) {
  return !find_invalid_utf8(bytes, length).has_value();
}

}  // namespace tarvix::de
