#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "runner.hpp"
#include "simd/text_scan.hpp"

namespace {

namespace text = tarvix::simd::text;
using tarvix::simd::TextScan;

// The reference: the class of the largest byte and the continuation bytes, one byte at a time.
TextScan reference_census(const std::vector<uint8_t>& bytes) {
  uint8_t largest = 0;
  size_t continuations = 0;
  for (const uint8_t byte : bytes) {
    largest = byte > largest ? byte : largest;
    continuations += (byte & 0xC0) == 0x80;
  }
  return {bytes.size(), continuations, largest};
}

uint8_t byte_class(uint8_t byte) { return byte >= 0xF0 ? 0xF0 : byte >= 0xC4 ? 0xC4 : byte >= 0x80 ? 0x80 : 0; }

// The census of a heap copy of exactly the bytes' size (reading past it would trip a sanitizer),
// by the native kernel and by the word kernel, against the reference.
void check_census(const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> block(bytes.begin(), bytes.end());
  const TextScan expected = reference_census(bytes);
  for (const TextScan actual : {tarvix::simd::take_census_with<text::NativeKernel>(block.data(), block.size()),
                                tarvix::simd::take_census_with<text::WordKernel>(block.data(), block.size())}) {
    CHECK_EQ(byte_class(actual.largest), byte_class(expected.largest));
    CHECK_EQ(actual.continuations, expected.continuations);
  }
}

}  // namespace

// Every byte value in every lane of ranges that end in a whole block, a whole word and a part.
TEST(byte_census_every_byte_value_in_every_lane) {
  for (const size_t length : {size_t{3}, size_t{8}, size_t{16}, size_t{27}, size_t{35}}) {
    for (size_t lane = 0; lane < length; ++lane) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const uint8_t filler : {uint8_t{0x41}, uint8_t{0xA9}, uint8_t{0xC3}}) {
          std::vector<uint8_t> bytes(length, filler);
          bytes[lane] = static_cast<uint8_t>(byte);
          check_census(bytes);
        }
      }
    }
  }
}

TEST(byte_census_matches_reference_on_random_buffers) {
  std::mt19937_64 random(20261217);
  static constexpr uint8_t kEdges[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xC4, 0xDF, 0xE0, 0xEF, 0xF0, 0xF4, 0xFF};
  for (int round = 0; round < 100000; ++round) {
    std::vector<uint8_t> bytes(random() % 100);
    for (uint8_t& byte : bytes) {
      byte = random() % 4 == 0 ? kEdges[random() % std::size(kEdges)] : static_cast<uint8_t>(random() % 0x80);
    }
    check_census(bytes);
  }
}
