#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <type_traits>
#include <cstring>
#include <vector>

#include "de/utf8.hpp"
#include "simd/text_scan.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::find_invalid_utf8;
using tarvix::de::Utf8Failure;

namespace text = tarvix::simd::text;

// Every text kernel the build can run: the native one and the portable word kernel.
template <class Check>
void for_each_text_kernel(Check check) {
  check.template operator()<text::NativeKernel>();
  if constexpr (!std::is_same_v<text::NativeKernel, text::WordKernel>) check.template operator()<text::WordKernel>();
}

// The most code points the tests decode at once.
constexpr size_t kMaxCodePoints = 192;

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

// Transcodes the `length` bytes at `bytes`, of which `readable` may be read, with the kernel into
// storage of `Unit` sized by the shape and fenced on both sides, and compares verdict and code
// points with the reference (`expected` null: ill-formed).
template <class Kernel, class Unit>
bool transcodes_like_reference(const uint8_t* bytes, size_t length, size_t readable, const tarvix::de::Utf8Shape& shape,
                               const CodePoints* expected) {
  constexpr Unit kFence = static_cast<Unit>(0xA5A5A5A5u);
  Unit storage[kMaxCodePoints + 2];
  std::fill_n(storage, shape.code_points + 2, kFence);
  const bool well_formed =
      tarvix::de::transcode_utf8_with<Kernel>(bytes, length, readable, storage + 1, shape.code_points);
  if (storage[0] != kFence || storage[shape.code_points + 1] != kFence) return false;
  if (well_formed != (expected != nullptr)) return false;
  for (size_t i = 0; well_formed && i < expected->count; ++i) {
    if (storage[i + 1] != static_cast<Unit>(expected->values[i])) return false;
  }
  return true;
}

// The shape (from the kernel's census) and the transcoding of `bytes` (at most kMaxCodePoints of
// them) against the reference, at every width that holds its code points (for ill-formed text, at
// every width), with `readable` bytes that may be read (at least `length`).
template <class Kernel>
bool shape_and_transcoding_agree(const uint8_t* bytes, size_t length, size_t readable) {
  CodePoints code_points;
  const CodePoints* expected = reference_well_formed(bytes, length, &code_points) ? &code_points : nullptr;
  const tarvix::de::Utf8Shape shape = tarvix::de::utf8_shape(tarvix::simd::take_census_with<Kernel>(bytes, length));
  if (shape.code_points > length) return false;
  if (expected && (shape.code_points != expected->count || shape.max_char != max_char_class(*expected))) return false;
  const uint32_t fits = expected ? shape.max_char : 0x10FFFF;
  if (fits <= 0xFF && !transcodes_like_reference<Kernel, uint8_t>(bytes, length, readable, shape, expected)) return false;
  if (fits <= 0xFFFF && !transcodes_like_reference<Kernel, uint16_t>(bytes, length, readable, shape, expected)) return false;
  return transcodes_like_reference<Kernel, uint32_t>(bytes, length, readable, shape, expected);
}

// What surrounds a sequence under test, so that the transcoder meets it on each of its paths:
// alone; at a block's start and across a block's end with enough units after it for the
// storage to be written directly; among three-byte and among four-byte characters at each
// position of a group of four; with nothing after the text that may be read, or bytes that must
// not be used.
struct Context {
  const char* before;
  const char* after;
  size_t unread;  // bytes after the text that may be read but are not part of it
};

constexpr Context kContexts[] = {
    {"", "", 0},
    {"", "", 16},
    {"abcdefg", "", 0},
    {"abcdefghijklmno", "abcdefghijklmnopqrst", 16},
    {"", "abcdefghijklmnopqrstuvw", 16},
    {"\xe6\x97\xa5", "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5" "abcdefghijklmnop", 16},
    {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", "\xe6\x97\xa5", 16},
    {"\xc3\xa9\xc3\xa9", "\xf0\x9f\x98\x80" "xyz\xc3\xa9", 16},
    {"", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80" "abcdefghijklmnop", 16},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 16},
    {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf\xf0\x90\x80\x80", 0},
    {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 16},
};

// The sequence in the context, followed by the unread bytes: a quote, then continuation and lead
// bytes that would change the result if they were taken.
template <class Kernel>
bool agrees_in_context(const Context& context, const uint8_t* sequence, size_t length) {
  uint8_t bytes[160];
  size_t n = 0;
  for (const char* c = context.before; *c != 0; ++c) bytes[n++] = static_cast<uint8_t>(*c);
  std::memcpy(bytes + n, sequence, length);
  n += length;
  for (const char* c = context.after; *c != 0; ++c) bytes[n++] = static_cast<uint8_t>(*c);
  static constexpr uint8_t kUnread[] = {'"', 0x80, 0xBF, 0xE6, 0x97, 0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9, 0x80, 0xFF, 0xA5, 0x80, 0x80};
  std::memcpy(bytes + n, kUnread, context.unread);
  return shape_and_transcoding_agree<Kernel>(bytes, n, n + context.unread);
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

// Writes into `sequence` every sequence of one or two bytes, every three-byte sequence whose lead
// opens a three-byte form (E0 to EF), and for every other lead from 0x80 and every four-byte lead,
// sequences of three and four bytes with sampled continuations, and calls `check` with the length
// of each: every form a sequence of up to three bytes can take, in a fifteenth of the sequences.
template <class Check>
void for_each_sequence_form(uint8_t* sequence, Check check) {
  for (uint32_t value = 0; value < (1u << 16); ++value) {
    sequence[0] = static_cast<uint8_t>(value >> 8);
    sequence[1] = static_cast<uint8_t>(value);
    if ((value & 0xFF) == 0) check(1);
    check(2);
  }
  for (uint32_t value = 0; value < (1u << 20); ++value) {
    sequence[0] = static_cast<uint8_t>(0xE0 + (value >> 16));
    sequence[1] = static_cast<uint8_t>(value >> 8);
    sequence[2] = static_cast<uint8_t>(value);
    check(3);
  }
  std::mt19937 random(20261217);
  for (uint32_t lead = 0x80; lead <= 0xFF; ++lead) {
    if (lead >= 0xE0 && lead <= 0xEF) continue;
    for (int sample = 0; sample < 4096; ++sample) {
      sequence[0] = static_cast<uint8_t>(lead);
      const uint32_t bits = static_cast<uint32_t>(random());
      // Mostly continuation bytes, the edges of the second byte's ranges among them.
      for (size_t k = 1; k < 4; ++k) {
        const uint8_t byte = static_cast<uint8_t>(bits >> (8 * k));
        sequence[k] = (bits >> k) % 8 == 0 ? byte : static_cast<uint8_t>(0x80 | (byte & 0x3F));
      }
      check(3);
      check(4);
    }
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
  // Every form of a sequence of up to three bytes, and every lead with sampled continuations, in
  // each context, by each kernel.
  uint8_t sequence[4];
  for_each_text_kernel([&]<class Kernel>() {
    for (const Context& context : kContexts) {
      for_each_sequence_form(sequence, [&](size_t length) {
        if (!agrees_in_context<Kernel>(context, sequence, length)) CHECK(!"differs from the reference");
      });
    }
  });
}

TEST(utf8_transcoding_of_a_sequence_at_every_offset) {
  // Sequences of every length, well-formed and not, at every offset within two blocks of ASCII
  // text or of text of each width, followed by a text long enough for the storage to be written
  // directly, or by nothing.
  static const std::vector<std::vector<uint8_t>> kSequences = {
      {0xC3, 0xA9}, {0xDF, 0xBF}, {0xE6, 0x97, 0xA5}, {0xEF, 0xBF, 0xBF}, {0xF0, 0x9F, 0x98, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF}, {0x80}, {0xBF}, {0xC0, 0x80}, {0xC1, 0xBF}, {0xC3}, {0xC3, 0x41},
      {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF}, {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF}, {0xE6, 0x97},
      {0xE6, 0x41, 0xA5}, {0xE6, 0x97, 0x41}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80},
      {0xF5, 0x80, 0x80, 0x80}, {0xF0, 0x9F, 0x98}, {0xF0, 0x9F, 0x41, 0x80}, {0xFF}, {0xFE},
  };
  static const std::vector<std::vector<uint8_t>> kFillers = {{'a'}, {0xC3, 0xA9}, {0xE6, 0x97, 0xA5}, {0xF0, 0x9F, 0x98, 0x80}};
  for_each_text_kernel([&]<class Kernel>() {
    for (const auto& filler : kFillers) {
      for (const auto& sequence : kSequences) {
        for (size_t before = 0; before < 2 * Kernel::kBlock + 2; ++before) {
          for (const size_t after : {size_t{0}, size_t{1}, size_t{5}, size_t{24}}) {
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < before; ++i) bytes.insert(bytes.end(), filler.begin(), filler.end());
            bytes.insert(bytes.end(), sequence.begin(), sequence.end());
            for (size_t i = 0; i < after; ++i) bytes.insert(bytes.end(), filler.begin(), filler.end());
            const size_t length = bytes.size();
            for (const size_t unread : {size_t{0}, size_t{3}, size_t{16}}) {
              // A heap copy of exactly what may be read, so reading past it would trip a sanitizer.
              std::vector<uint8_t> readable(bytes);
              readable.insert(readable.end(), unread, 0x80);
              readable.shrink_to_fit();
              if (!shape_and_transcoding_agree<Kernel>(readable.data(), length, readable.size())) {
                CHECK(!"differs from the reference");
              }
            }
          }
        }
      }
    }
  });
}

TEST(utf8_shape_and_transcoding_agree_with_reference_on_random_texts) {
  // Texts of up to about 120 bytes made of ASCII runs and characters of every width, in runs of
  // one width, some with one byte changed at random, so that most are well-formed and the rest
  // fail anywhere; followed by bytes that may be read and are not part of the text.
  std::mt19937 random(20261215);
  for_each_text_kernel([&]<class Kernel>() {
    static constexpr uint32_t kCharacters[] = {0x41, 0x7F, 0x80, 0xE9, 0xFF, 0x100, 0x7FF, 0x800, 0x6771,
                                               0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (int round = 0; round < 200000; ++round) {
      std::vector<uint8_t> text;
      const size_t target = random() % 121;
      while (text.size() < target) {
        if (random() % 2 == 0) {
          for (uint32_t n = random() % 12; n != 0; --n) text.push_back(static_cast<uint8_t>(0x20 + random() % 0x5F));
          continue;
        }
        const uint32_t c = kCharacters[random() % std::size(kCharacters)];
        for (uint32_t n = 1 + random() % 6; n != 0; --n) {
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
      }
      if (!text.empty() && random() % 4 == 0) text[random() % text.size()] = static_cast<uint8_t>(random());
      const size_t length = text.size();
      for (size_t unread = random() % 20; unread != 0; --unread) text.push_back(static_cast<uint8_t>(random()));
      text.shrink_to_fit();
      if (!shape_and_transcoding_agree<Kernel>(text.data(), length, text.size())) CHECK(!"differs from the reference");
    }
  });
}
