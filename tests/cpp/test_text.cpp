// The encoder's UTF-8 from a str's storage (one, two or four bytes a character) against a reference
// that takes one character at a time: every character of each width, at every position around the
// blocks and the runs that are written at once, beside escapes and characters of other lengths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference_json.hpp"
#include "runner.hpp"
#include "ser/text.hpp"

namespace {

using tarvix::ser::OutputBuffer;
using tarvix::ser::TextWrite;

// The JSON string of the characters, or "surrogate" when one has no UTF-8 form.
template <class Unit>
std::string reference(const std::vector<Unit>& chars) {
  std::string text = "\"";
  for (const uint32_t c : chars) {
    if (c < 0x80) {
      tarvix::test::append_escaped_ascii(text, c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c < 0xE000) return "surrogate";
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text + '"';
}

// What the writer makes of the characters, after a byte already in the buffer (so that nothing
// depends on the output's alignment); read back from exactly as many units as there are, copied to
// a block of their own, so that a read past them is seen by the sanitizer.
template <class Unit>
std::string written(const std::vector<Unit>& chars) {
  OutputBuffer out;
  if (!out.push_byte('<')) return "no memory";
  Unit* copy = static_cast<Unit*>(std::malloc(chars.size() * sizeof(Unit) + 1));
  if (!chars.empty()) std::memcpy(copy, chars.data(), chars.size() * sizeof(Unit));
  TextWrite result;
  if constexpr (sizeof(Unit) == 1) {
    result = tarvix::ser::write_latin1(out, copy, chars.size());
  } else {
    result = tarvix::ser::write_wide_text(out, copy, chars.size());
  }
  std::free(copy);
  PyObject* bytes = out.finish();
  std::string text(PyBytes_AS_STRING(bytes) + 1, static_cast<size_t>(PyBytes_GET_SIZE(bytes)) - 1);
  Py_DECREF(bytes);
  if (result == TextWrite::Surrogate) return "surrogate";
  if (result != TextWrite::Written) return "no memory";
  return text;
}

template <class Unit>
void check_text(const std::vector<Unit>& chars) {
  const std::string expected = reference(chars), actual = written(chars);
  if (actual != expected) {
    std::string shown;
    for (const uint32_t c : chars) shown += std::to_string(c) + " ";
    unit::report(__FILE__, __LINE__, "wrong text for the characters " + shown);
  }
}

// Each character of the list, alone and in runs of every length up to 40, at every offset after a
// filler of every length up to 20, followed by a filler.
template <class Unit>
void check_in_every_context(const std::vector<uint32_t>& characters, const std::vector<Unit>& fillers) {
  for (const uint32_t c : characters) {
    for (size_t run = 1; run <= 40; run += run < 10 ? 1 : 7) {
      for (const Unit filler : fillers) {
        for (size_t before = 0; before <= 20; before += before < 4 ? 1 : 3) {
          std::vector<Unit> chars(before, filler);
          chars.insert(chars.end(), run, static_cast<Unit>(c));
          check_text(chars);
          chars.insert(chars.end(), 3, filler);
          check_text(chars);
        }
      }
    }
  }
}

std::vector<uint32_t> range_of(uint32_t from, uint32_t to, uint32_t step = 1) {
  std::vector<uint32_t> values;
  for (uint32_t c = from; c < to; c += step) values.push_back(c);
  return values;
}

}  // namespace

TEST(latin1_text_of_every_character) {
  check_in_every_context<uint8_t>(range_of(0, 256), {'a', '"', 0xE9, 0x0A});
}

// Every `step`th character below `limit`, and the edges of each UTF-8 length, the surrogates and
// the characters to escape.
std::vector<uint32_t> sampled(uint32_t limit, uint32_t step) {
  std::vector<uint32_t> characters = range_of(0, limit, step);
  for (const uint32_t edge : {0x00u, 0x1Fu, 0x20u, 0x22u, 0x5Cu, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xD800u,
                              0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    if (edge < limit) characters.push_back(edge);
  }
  return characters;
}

TEST(two_byte_text_of_every_character) {
  // Every character on its own; every 37th in runs and contexts.
  for (const uint32_t c : range_of(0, 0x10000)) check_text(std::vector<uint16_t>{static_cast<uint16_t>(c)});
  check_in_every_context<uint16_t>(sampled(0x10000, 37), {'a', 0x6570, 0xE9, '\\'});
}

TEST(four_byte_text_of_sampled_characters) {
  check_in_every_context<uint32_t>(sampled(0x110000, 997), {'a', 0x1F600, 0x6570, '"'});
}

TEST(random_text_of_each_width) {
  // Characters of every UTF-8 length and escapes mixed at random, of every length to 100.
  std::mt19937 random(5);
  const uint32_t kinds[][2] = {{0x20, 0x80}, {0, 0x20}, {0x80, 0x100}, {0x100, 0x800}, {0x800, 0xD800},
                               {0xE000, 0x10000}, {0x10000, 0x110000}, {0xD800, 0xE000}};
  for (int round = 0; round < 30000; ++round) {
    const size_t length = random() % 101;
    const int widest = round % 3;  // 0: one byte, 1: two, 2: four
    const size_t choices = widest == 0 ? 3 : widest == 1 ? (round % 7 == 0 ? 8 : 6) : (round % 7 == 0 ? 8 : 7);
    std::vector<uint32_t> chars;
    for (size_t i = 0; i < length; ++i) {
      const auto& kind = kinds[random() % choices];
      chars.push_back(kind[0] + random() % (kind[1] - kind[0]));
    }
    if (widest == 0) check_text(std::vector<uint8_t>(chars.begin(), chars.end()));
    if (widest == 1) check_text(std::vector<uint16_t>(chars.begin(), chars.end()));
    if (widest == 2) check_text(std::vector<uint32_t>(chars.begin(), chars.end()));
  }
}
