#include <cstdint>
#include <random>
#include <vector>

#include "runner.hpp"
#include "simd/whitespace.hpp"

namespace {

using tarvix::simd::is_json_whitespace;

constexpr uint8_t kWhitespace[] = {' ', '\t', '\n', '\r'};

size_t reference_skip(const std::vector<uint8_t>& bytes) {
  size_t first = 0;
  while (first < bytes.size() && is_json_whitespace(bytes[first])) ++first;
  return first;
}

// Skips from the start of a heap copy of exactly the bytes' size, so reading past the end would
// trip a sanitizer; returns the offset reached.
size_t skip_at_block_end(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block(bytes);
  block.shrink_to_fit();
  return static_cast<size_t>(tarvix::simd::skip_whitespace(block.data(), block.data() + block.size()) - block.data());
}

}  // namespace

TEST(whitespace_set_is_exactly_four_bytes) {
  int count = 0;
  for (int byte = 0; byte < 256; ++byte) count += is_json_whitespace(static_cast<uint8_t>(byte));
  CHECK_EQ(count, 4);
  for (const uint8_t byte : kWhitespace) CHECK(is_json_whitespace(byte));
}

// Runs of every length up to three blocks, ended by every other byte value or by the end: the
// single-byte steps, the sixteen-byte blocks and the tail all meet every stop position.
TEST(skip_whitespace_stops_at_every_other_byte_at_every_position) {
  for (size_t run = 0; run <= 48; ++run) {
    std::vector<uint8_t> bytes(run);
    for (size_t i = 0; i < run; ++i) bytes[i] = kWhitespace[(i * 7 + run) % 4];
    CHECK_EQ(skip_at_block_end(bytes), run);
    for (int byte = 0; byte < 256; ++byte) {
      if (is_json_whitespace(static_cast<uint8_t>(byte))) continue;
      for (size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
        std::vector<uint8_t> ended(bytes);
        ended.push_back(static_cast<uint8_t>(byte));
        ended.resize(ended.size() + after, ' ');
        CHECK_EQ(skip_at_block_end(ended), run);
      }
    }
  }
}

TEST(skip_whitespace_matches_reference_on_random_buffers) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes(random() % 80);
    for (uint8_t& byte : bytes) {
      // Mostly whitespace, with bytes next to the whitespace values and the high half mixed in.
      const uint64_t pick = random() % 64;
      byte = pick < 60 ? kWhitespace[pick % 4] : static_cast<uint8_t>(pick == 60 ? 0x0B : pick == 61 ? 0x21 : random());
    }
    CHECK_EQ(skip_at_block_end(bytes), reference_skip(bytes));
  }
}
