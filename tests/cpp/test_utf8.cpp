#include <cstdint>
#include <optional>
#include <vector>

#include "de/utf8.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::find_invalid_utf8;
using tarvix::de::Utf8Failure;

// The reference: decode a code point by the book and test its range.
bool reference_well_formed(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = bytes[i];
    size_t width;
    uint32_t code_point;
    if (lead < 0x80) {
      width = 1, code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      width = 2, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      width = 3, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      width = 4, code_point = lead & 0x07;
    } else {
      return false;
    }
    if (length - i < width) return false;
    for (size_t k = 1; k < width; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < kSmallest[width] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += width;
  }
  return true;
}

bool failure_equals(const std::optional<Utf8Failure>& actual, size_t index, size_t length) {
  return actual.has_value() && actual->index == index && actual->length == length;
}

}  // namespace

TEST(utf8_agrees_with_reference_on_all_short_sequences) {
  // Every sequence of one to three bytes, and every four-byte sequence with a lead from 0xF0.
  uint8_t bytes[4];
  for (uint32_t value = 0; value < (1u << 24); ++value) {
    bytes[0] = static_cast<uint8_t>(value >> 16);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value);
    for (size_t length = 1; length <= 3; ++length) {
      if (length < 3 && (value & ((1u << (8 * (3 - length))) - 1)) != 0) continue;
      if (find_invalid_utf8(bytes, length).has_value() == reference_well_formed(bytes, length)) {
        CHECK(!"verdicts differ");
      }
    }
  }
  for (uint32_t value = 0; value < (1u << 24); ++value) {
    bytes[0] = static_cast<uint8_t>(0xF0 + (value >> 21));
    bytes[1] = static_cast<uint8_t>(0x80 | ((value >> 14) & 0x7F));
    bytes[2] = static_cast<uint8_t>(value >> 7);
    bytes[3] = static_cast<uint8_t>(value << 1 | (value >> 23));
    if (find_invalid_utf8(bytes, 4).has_value() == reference_well_formed(bytes, 4)) CHECK(!"verdicts differ");
  }
}

TEST(utf8_failure_index_and_length) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t index;
    size_t length;  // 0: ends inside a sequence
  };
  const std::vector<Case> cases = {
      {{0xFF}, 0, 1},
      {{'a', 'b', 0x80}, 2, 1},
      {{0xC0, 0x80}, 0, 1},              // overlong lead
      {{0xC3}, 0, 0},                    // truncated
      {{0xE2, 0x82}, 0, 0},              // truncated after two of three
      {{0xE2, 0x28, 0xA1}, 0, 1},        // bad second byte
      {{0xE2, 0x82, 0x28}, 0, 2},        // bad third byte
      {{0xED, 0xA0, 0x80}, 0, 1},        // encoded surrogate
      {{0xE0, 0x80, 0x80}, 0, 1},        // overlong three-byte form
      {{0xF0, 0x90, 0x80, 0x28}, 0, 3},  // bad fourth byte
      {{0xF0, 0x90, 0x80}, 0, 0},
      {{0xF4, 0x90, 0x80, 0x80}, 0, 1},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, 0, 1},
      {{'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 0xC3, 0xA9, 0xFF}, 11, 1},
  };
  for (const Case& test : cases) {
    CHECK(failure_equals(find_invalid_utf8(test.bytes.data(), test.bytes.size()), test.index, test.length));
  }
  const uint8_t valid[] = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
  CHECK(!find_invalid_utf8(valid, sizeof valid).has_value());
}
