#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "de/utf8.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::find_invalid_utf8;
using tarvix::de::Utf8Failure;

// The most code points the tests decode at once.
constexpr size_t kMaxCodePoints = 128;

// Code points decoded by the reference.
struct CodePoints {
  uint32_t values[kMaxCodePoints];
  size_t count = 0;
};

// The reference: decode a code point by the book and test its range; the code points go to
// `decoded` when it is given.
bool reference_well_formed(const uint8_t* bytes, size_t length, CodePoints* decoded = nullptr) {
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
    if (decoded != nullptr) decoded->values[decoded->count++] = code_point;
    i += width;
  }
  return true;
}

uint32_t max_char_class(const CodePoints& code_points) {
  uint32_t widest = 0;
  for (size_t i = 0; i < code_points.count; ++i) widest = std::max(widest, code_points.values[i]);
  return widest < 0x80 ? 0x7F : widest < 0x100 ? 0xFF : widest < 0x10000 ? 0xFFFF : 0x10FFFF;
}

bool failure_equals(const std::optional<Utf8Failure>& actual, size_t index, size_t length) {
  return actual.has_value() && actual->index == index && actual->length == length;
}

// Transcodes `bytes` into storage of `Unit` sized by the shape and fenced on both sides, and
// compares verdict and code points with the reference (`expected` null: ill-formed).
template <class Unit>
bool transcodes_like_reference(const uint8_t* bytes, size_t length, const tarvix::de::Utf8Shape& shape,
                               const CodePoints* expected) {
  constexpr Unit kFence = static_cast<Unit>(0xA5A5A5A5u);
  Unit storage[kMaxCodePoints + 2];
  std::fill_n(storage, shape.code_points + 2, kFence);
  const bool well_formed = tarvix::de::transcode_utf8(bytes, length, length, storage + 1, shape.code_points);
  if (storage[0] != kFence || storage[shape.code_points + 1] != kFence) return false;
  if (well_formed != (expected != nullptr)) return false;
  for (size_t i = 0; well_formed && i < expected->count; ++i) {
    if (storage[i + 1] != static_cast<Unit>(expected->values[i])) return false;
  }
  return true;
}

// The shape and the transcoding of `bytes` (at most kMaxCodePoints of them) against the
// reference, at every width that holds its code points (for ill-formed text, at every width).
bool shape_and_transcoding_agree(const uint8_t* bytes, size_t length) {
  CodePoints code_points;
  const CodePoints* expected = reference_well_formed(bytes, length, &code_points) ? &code_points : nullptr;
  const tarvix::de::Utf8Shape shape = tarvix::de::utf8_shape(bytes, length);
  if (shape.code_points > length) return false;
  if (expected && (shape.code_points != expected->count || shape.max_char != max_char_class(*expected))) return false;
  const uint32_t fits = expected ? shape.max_char : 0x10FFFF;
  if (fits <= 0xFF && !transcodes_like_reference<uint8_t>(bytes, length, shape, expected)) return false;
  if (fits <= 0xFFFF && !transcodes_like_reference<uint16_t>(bytes, length, shape, expected)) return false;
  return transcodes_like_reference<uint32_t>(bytes, length, shape, expected);
}

// Writes into `sequence` every sequence of one to three bytes, and every four-byte sequence with a
// lead from 0xF0, and calls `check` with the length of each.
template <class Check>
void for_each_short_sequence(uint8_t* sequence, Check check) {
  for (uint32_t value = 0; value < (1u << 24); ++value) {
    sequence[0] = static_cast<uint8_t>(value >> 16);
    sequence[1] = static_cast<uint8_t>(value >> 8);
    sequence[2] = static_cast<uint8_t>(value);
    for (size_t length = 1; length <= 3; ++length) {
      if (length < 3 && (value & ((1u << (8 * (3 - length))) - 1)) != 0) continue;
      check(length);
    }
  }
  for (uint32_t value = 0; value < (1u << 24); ++value) {
    sequence[0] = static_cast<uint8_t>(0xF0 + (value >> 21));
    sequence[1] = static_cast<uint8_t>(0x80 | ((value >> 14) & 0x7F));
    sequence[2] = static_cast<uint8_t>(value >> 7);
    sequence[3] = static_cast<uint8_t>(value << 1 | (value >> 23));
    check(4);
  }
}

}  // namespace

TEST(utf8_agrees_with_reference_on_all_short_sequences) {
  uint8_t bytes[4];
  for_each_short_sequence(bytes, [&](size_t length) {
    if (find_invalid_utf8(bytes, length).has_value() == reference_well_formed(bytes, length)) {
      CHECK(!"verdicts differ");
    }
  });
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

TEST(utf8_shape_and_transcoding_agree_with_reference_on_all_short_sequences) {
  // Alone and after seven ASCII bytes, so that the word-at-a-time paths meet them at every offset.
  uint8_t bytes[11] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  uint8_t* const sequence = bytes + 7;
  for_each_short_sequence(sequence, [&](size_t length) {
    if (!shape_and_transcoding_agree(sequence, length)) CHECK(!"alone: differs from the reference");
    if (!shape_and_transcoding_agree(bytes, 7 + length)) CHECK(!"after ASCII: differs from the reference");
  });
}

TEST(utf8_shape_and_transcoding_agree_with_reference_on_random_texts) {
  // Texts of up to about 80 bytes made of ASCII runs and characters of every width, some with one byte
  // changed at random, so that most are well-formed and the rest fail anywhere.
  static constexpr uint32_t kCharacters[] = {0x41, 0x7F, 0x80, 0xE9, 0xFF, 0x100, 0x7FF, 0x800, 0x6771,
                                             0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::mt19937 random(20261215);
  for (int round = 0; round < 200000; ++round) {
    std::vector<uint8_t> text;
    const size_t target = random() % 81;
    while (text.size() < target) {
      if (random() % 2 == 0) {
        for (uint32_t n = random() % 12; n != 0; --n) text.push_back(static_cast<uint8_t>(0x20 + random() % 0x5F));
        continue;
      }
      const uint32_t c = kCharacters[random() % std::size(kCharacters)];
      if (c < 0x80) {
        text.push_back(static_cast<uint8_t>(c));
      } else if (c < 0x800) {
        text.insert(text.end(), {static_cast<uint8_t>(0xC0 | c >> 6), static_cast<uint8_t>(0x80 | (c & 0x3F))});
      } else if (c < 0x10000) {
        text.insert(text.end(), {static_cast<uint8_t>(0xE0 | c >> 12), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                                 static_cast<uint8_t>(0x80 | (c & 0x3F))});
      } else {
        text.insert(text.end(), {static_cast<uint8_t>(0xF0 | c >> 18), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                                 static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))});
      }
    }
    if (!text.empty() && random() % 4 == 0) text[random() % text.size()] = static_cast<uint8_t>(random());
    if (!shape_and_transcoding_agree(text.data(), text.size())) CHECK(!"differs from the reference");
  }
}
