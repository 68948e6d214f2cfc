#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "runner.hpp"
#include "simd/byte_scanner.hpp"
#include "simd/text_scan.hpp"

namespace {

namespace text = tarvix::simd::text;
using tarvix::simd::is_stop_byte;
using tarvix::simd::TextScan;

// Every text kernel the build can run: the native one and the portable word kernel.
template <class Check>
void for_each_text_kernel(Check check) {
  check.template operator()<text::NativeKernel>();
  if constexpr (!std::is_same_v<text::NativeKernel, text::WordKernel>) check.template operator()<text::WordKernel>();
}

uint8_t byte_class(uint8_t byte) { return byte >= 0xF0 ? 0xF0 : byte >= 0xC4 ? 0xC4 : byte >= 0x80 ? 0x80 : 0; }

// The reference: the bytes before the first stop byte, their continuation bytes and their largest.
TextScan reference_scan(const std::vector<uint8_t>& bytes, bool stop_at_stop_bytes) {
  TextScan scan{0, 0, 0};
  for (const uint8_t byte : bytes) {
    if (stop_at_stop_bytes && is_stop_byte(byte)) break;
    ++scan.plain;
    scan.continuations += (byte & 0xC0) == 0x80;
    scan.largest = byte > scan.largest ? byte : scan.largest;
  }
  return scan;
}

// The scan and the census of a heap copy of exactly the bytes' size (reading past it would trip a
// sanitizer), by each kernel, against the reference.
void check_scan_and_census(const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> block(bytes.begin(), bytes.end());
  for_each_text_kernel([&]<class Kernel>() {
    for (const bool scan : {true, false}) {
      const TextScan expected = reference_scan(bytes, scan);
      const TextScan actual = scan ? tarvix::simd::scan_text_with<Kernel>(block.data(), block.size())
                                   : tarvix::simd::take_census_with<Kernel>(block.data(), block.size());
      CHECK_EQ(actual.plain, expected.plain);
      CHECK_EQ(actual.continuations, expected.continuations);
      CHECK_EQ(byte_class(actual.largest), byte_class(expected.largest));
      CHECK(actual.largest >= byte_class(expected.largest));
    }
  });
}

}  // namespace

// Every byte value in every lane of ranges that end in a whole block, a whole word and a part, on
// plain fillers of each class (the census) and with a stop byte after it (the scan's census stops
// there).
TEST(text_scan_every_byte_value_in_every_lane) {
  for (const size_t length : {size_t{3}, size_t{8}, size_t{16}, size_t{27}, size_t{35}}) {
    for (size_t lane = 0; lane < length; ++lane) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const uint8_t filler : {uint8_t{0x41}, uint8_t{0xA9}, uint8_t{0xC3}, uint8_t{0xF0}}) {
          std::vector<uint8_t> bytes(length, filler);
          bytes[lane] = static_cast<uint8_t>(byte);
          check_scan_and_census(bytes);
        }
      }
    }
  }
}

// A stop byte at every position, after and before non-ASCII bytes of every class: the scan stops
// there, and its census counts exactly the bytes before it.
TEST(text_scan_stops_at_every_position) {
  for (size_t length = 1; length <= 50; ++length) {
    for (size_t position = 0; position < length; ++position) {
      for (const uint8_t stop : {uint8_t{0x00}, uint8_t{0x1F}, uint8_t{'"'}, uint8_t{'\\'}}) {
        for (const uint8_t filler : {uint8_t{0x61}, uint8_t{0x80}, uint8_t{0xC4}, uint8_t{0xF4}}) {
          std::vector<uint8_t> bytes(length, 0x61);
          bytes[position] = stop;
          // One non-ASCII byte before the stop, and one after it, which the census must not count.
          if (position > 0) bytes[position - 1] = filler;
          if (position + 1 < length) bytes[position + 1] = 0xFF;
          check_scan_and_census(bytes);
        }
      }
    }
  }
}

TEST(text_scan_matches_reference_on_random_buffers) {
  std::mt19937_64 random(20261217);
  static constexpr uint8_t kEdges[] = {0x00, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xC4, 0xDF, 0xE0, 0xEF, 0xF0, 0xF4, 0xFF};
  for (int round = 0; round < 100000; ++round) {
    std::vector<uint8_t> bytes(random() % 100);
    const unsigned edge_rate = 1 + static_cast<unsigned>(random() % 40);
    for (uint8_t& byte : bytes) {
      byte = random() % edge_rate == 0 ? kEdges[random() % std::size(kEdges)] : static_cast<uint8_t>(0x20 + random() % 0xE0);
    }
    check_scan_and_census(bytes);
  }
}

// The block operations the transcoder relies on, every byte value in every lane: the high lanes
// are exact, the first flagged stop lane is the first stop byte, and a block widens to its bytes.
TEST(text_kernel_lanes_and_widening) {
  for_each_text_kernel([]<class Kernel>() {
    for (size_t lane = 0; lane < Kernel::kBlock; ++lane) {
      for (int byte = 0; byte < 256; ++byte) {
        uint8_t bytes[Kernel::kBlock];
        for (size_t i = 0; i < Kernel::kBlock; ++i) bytes[i] = static_cast<uint8_t>('a' + i);
        bytes[lane] = static_cast<uint8_t>(byte);
        const typename Kernel::Block block = Kernel::load(bytes);
        const uint64_t high = Kernel::high_lanes(block);
        CHECK_EQ(high != 0, byte >= 0x80);
        if (high != 0) CHECK_EQ(text::first_lane<Kernel>(high), lane);
        const uint64_t stops = Kernel::stop_lanes(block);
        CHECK_EQ(stops != 0, is_stop_byte(static_cast<uint8_t>(byte)));
        if (stops != 0) CHECK_EQ(text::first_lane<Kernel>(stops), lane);
        CHECK_EQ(Kernel::stop_or_high(block) != 0, is_stop_byte(static_cast<uint8_t>(byte)) || byte >= 0x80);
        uint8_t narrow[Kernel::kBlock];
        uint16_t middle[Kernel::kBlock];
        uint32_t wide[Kernel::kBlock];
        Kernel::store_units(narrow, block);
        Kernel::store_units(middle, block);
        Kernel::store_units(wide, block);
        for (size_t i = 0; i < Kernel::kBlock; ++i) {
          CHECK_EQ(int{narrow[i]}, int{bytes[i]});
          CHECK_EQ(int{middle[i]}, int{bytes[i]});
          CHECK_EQ(wide[i], uint32_t{bytes[i]});
        }
      }
    }
  });
}

// A census that has counted nearly 2^32 continuation bytes, as in a string of 4 GB, goes on
// counting past 2^32 and 2^33 without wrapping, in every kernel.
TEST(text_census_counts_past_32_bits) {
  for_each_text_kernel([]<class Kernel>() {
    uint8_t continuations[Kernel::kBlock];
    std::memset(continuations, 0xBF, sizeof continuations);
    for (const size_t counted : {(size_t{1} << 32) - 5, (size_t{1} << 32) - 1, (size_t{1} << 33) - 7}) {
      typename Kernel::Census census(counted);
      for (int block = 0; block < 3; ++block) census.add(Kernel::load(continuations));
      CHECK_EQ(census.continuations(), counted + 3 * Kernel::kBlock);
    }
  });
}
