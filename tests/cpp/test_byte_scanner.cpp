#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "runner.hpp"
#include "simd/byte_scanner.hpp"

namespace {

using tarvix::simd::is_stop_byte;

// The reference: the first stop byte's position (or the length), rounded down to a multiple of 4.
size_t reference_skip(const uint8_t* bytes, size_t length) {
  size_t first = 0;
  while (first < length && !is_stop_byte(bytes[first])) ++first;
  return first & ~size_t{3};
}

using tarvix::simd::NativeKernel;
namespace swar = tarvix::simd::swar;

// Every kernel the build can run: the native one and the portable word kernel.
template <class Check>
void for_each_kernel_type(Check check) {
  check.template operator()<NativeKernel>();
  if constexpr (!std::is_same_v<NativeKernel, swar::Kernel>) check.template operator()<swar::Kernel>();
}

// The scanner over each of those kernels.
template <class Check>
void for_each_kernel(Check check) {
  for_each_kernel_type([&]<class Kernel>() {
    check([](const uint8_t* p, size_t n) { return tarvix::simd::skip_plain_with<Kernel>(p, n); });
  });
}

// The exact run lengths (plain_run_with, string_plain_run_with, copy_plain_run_with) over each of those kernels.
template <class Check>
void for_each_plain_run(Check check) {
  for_each_kernel_type([&]<class Kernel>() {
    check([](const uint8_t* p, size_t n) { return tarvix::simd::plain_run_with<Kernel>(p, n); });
    check([](const uint8_t* p, size_t n) { return tarvix::simd::string_plain_run_with<Kernel>(p, n); });
    // The copying run: the same answer, and the plain bytes copied into exactly `n` bytes of room.
    check([](const uint8_t* p, size_t n) {
      std::vector<uint8_t> out(n);
      const size_t plain = tarvix::simd::copy_plain_run_with<Kernel>(out.data(), p, n);
      if (plain > n || (plain != 0 && std::memcmp(out.data(), p, plain) != 0)) return n + 1;  // fails the caller's check
      return plain;
    });
  });
}

template <class Kernel>
constexpr const char* kernel_name() {
  if constexpr (std::is_same_v<Kernel, swar::Kernel>) return "portable 64-bit word";
#if defined(__x86_64__) || defined(_M_X64)
  if constexpr (std::is_same_v<Kernel, tarvix::simd::sse2::Kernel>) return "SSE2";
#elif defined(__aarch64__)
  if constexpr (std::is_same_v<Kernel, tarvix::simd::neon::Kernel>) return "AArch64 Advanced SIMD (NEON)";
#endif
  return "unknown";
}

// Bytes that sit next to a stop byte's value or test a kernel's filler lanes.
constexpr uint8_t kEdgeBytes[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x41,
                                  0x5B, 0x5C, 0x5D, 0x7F, 0x80, 0xA2, 0xDC, 0xFF};

// Copies the bytes to the end of a heap block, so reading past the range would trip a sanitizer.
size_t scan_at_block_end(size_t (*scan)(const uint8_t*, size_t), const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block(bytes);
  block.shrink_to_fit();
  return scan(block.data(), block.size());
}

// Up to 79 bytes, mostly plain, so that the first stop byte lands anywhere.
std::vector<uint8_t> random_buffer(std::mt19937_64& random) {
  std::vector<uint8_t> bytes(random() % 80);
  const unsigned stop_rate = 1 + static_cast<unsigned>(random() % 64);
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(random() % stop_rate == 0 ? "\"\\\x01\x1f\x00"[random() % 5] : 0x20 + random() % 224);
  }
  return bytes;
}

}  // namespace

TEST(stop_byte_set_is_exactly_34_bytes) {
  int count = 0;
  for (int byte = 0; byte < 256; ++byte) count += is_stop_byte(static_cast<uint8_t>(byte));
  CHECK_EQ(count, 34);
  CHECK(!is_stop_byte(0x20) && !is_stop_byte(0x7F) && !is_stop_byte(0x80) && !is_stop_byte(0xFF));
  CHECK(is_stop_byte(0x00) && is_stop_byte(0x1F) && is_stop_byte('"') && is_stop_byte('\\'));
}

TEST(native_kernel_is_the_cpus_vector_unit) {
#if defined(__x86_64__) || defined(_M_X64)
  CHECK((std::is_same_v<NativeKernel, tarvix::simd::sse2::Kernel>));
#elif defined(__aarch64__)
  CHECK((std::is_same_v<NativeKernel, tarvix::simd::neon::Kernel>));
#endif
  std::printf("byte scanner: %s kernel\n", kernel_name<NativeKernel>());
}

// The four-byte test on every combination of edge bytes, and every byte value in every lane.
TEST(half_block_test_flags_exactly_the_stop_bytes) {
  for_each_kernel_type([]<class Kernel>() {
    for (const uint8_t a : kEdgeBytes) {
      for (const uint8_t b : kEdgeBytes) {
        for (const uint8_t c : kEdgeBytes) {
          for (const uint8_t d : kEdgeBytes) {
            const uint8_t four[4] = {a, b, c, d};
            const bool expected = is_stop_byte(a) || is_stop_byte(b) || is_stop_byte(c) || is_stop_byte(d);
            CHECK_EQ(Kernel::half_has_stop(four), expected);
          }
        }
      }
    }
    for (size_t lane = 0; lane < 4; ++lane) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const uint8_t filler : {uint8_t{0x20}, uint8_t{0x5D}, uint8_t{0xE9}}) {
          uint8_t four[4] = {filler, filler, filler, filler};
          four[lane] = static_cast<uint8_t>(byte);
          CHECK_EQ(Kernel::half_has_stop(four), is_stop_byte(static_cast<uint8_t>(byte)));
        }
      }
    }
  });
}

// A block's stop mask is nonzero exactly when it holds a stop byte, and its plain prefix is the
// first stop byte's position rounded down to 4.
TEST(block_test_every_byte_value_in_every_lane) {
  for_each_kernel_type([]<class Kernel>() {
    for (size_t lane = 0; lane < Kernel::kBlock; ++lane) {
      for (int byte = 0; byte < 256; ++byte) {
        for (const uint8_t filler : {uint8_t{0x20}, uint8_t{0x5D}, uint8_t{0xE9}}) {
          std::vector<uint8_t> block(Kernel::kBlock, filler);
          block[lane] = static_cast<uint8_t>(byte);
          const uint64_t mask = Kernel::stop_mask(block.data());
          CHECK_EQ(mask != 0, is_stop_byte(static_cast<uint8_t>(byte)));
          if (mask != 0) CHECK_EQ(Kernel::plain_prefix(block.data(), mask), lane & ~size_t{3});
          if (mask != 0) CHECK_EQ(Kernel::first_stop(block.data(), mask), lane);
        }
      }
    }
  });
}

TEST(skip_plain_documented_cases) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{'a'}, 0},
      {{'"', 'b', 'c'}, 0},
      {{'a', 'b', 'c'}, 0},
      {{'a', 'b', 'c', 'd'}, 4},
      {{'a', 'b', '"', 'd'}, 0},
      {{'a', 'b', 'c', 'd', 'e', '\\', 'g', 'h'}, 4},
      {{'a', 'b', 0x01, 'd', 'e', 'f', 'g', 'h'}, 0},
      {std::vector<uint8_t>(13, 'x'), 12},
      {{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', '"', 'a', 'a', 'a', 'a', 'a', 'a'}, 8},
      {{0x20, 0x7F, 0x80, 0xFF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x20, 0x21, 0x23}, 12},
  };
  for_each_kernel([&](auto scan) {
    for (const Case& test : cases) CHECK_EQ(scan_at_block_end(scan, test.bytes), test.expected);
    // 8n bytes whose only stop byte is the last one.
    for (size_t n = 1; n <= 8; ++n) {
      std::vector<uint8_t> bytes(8 * n, 'a');
      bytes.back() = '"';
      CHECK_EQ(scan_at_block_end(scan, bytes), 8 * n - 4);
    }
  });
}

TEST(skip_plain_every_stop_byte_at_every_position) {
  for_each_kernel([](auto scan) {
    for (size_t length = 0; length <= 48; ++length) {
      for (size_t position = 0; position < length; ++position) {
        for (int byte = 0; byte < 256; ++byte) {
          if (!is_stop_byte(static_cast<uint8_t>(byte))) continue;
          std::vector<uint8_t> bytes(length, 0xE9);
          bytes[position] = static_cast<uint8_t>(byte);
          CHECK_EQ(scan_at_block_end(scan, bytes), position & ~size_t{3});
        }
      }
    }
  });
}

TEST(skip_plain_matches_reference_on_random_buffers) {
  std::mt19937_64 random(20261215);
  for_each_kernel([&](auto scan) {
    for (int round = 0; round < 200000; ++round) {
      const std::vector<uint8_t> bytes = random_buffer(random);
      CHECK_EQ(scan_at_block_end(scan, bytes), reference_skip(bytes.data(), bytes.size()));
    }
  });
}

namespace {

bool short_plain_at_block_end(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block(bytes);
  block.shrink_to_fit();
  return tarvix::simd::short_range_is_plain(block.data(), block.size());
}

}  // namespace

// Every byte value at every position of every length up to 16, among plain bytes of either
// neighbouring kind (ASCII and not), with a second byte of every value after it.
TEST(short_range_test_every_byte_value_at_every_position) {
  CHECK(tarvix::simd::short_range_is_plain(nullptr, 0));
  for (size_t length = 1; length <= 16; ++length) {
    for (const uint8_t filler : {uint8_t{0x41}, uint8_t{0xE9}, uint8_t{0x20}, uint8_t{0xFF}}) {
      for (size_t position = 0; position < length; ++position) {
        for (int byte = 0; byte < 256; ++byte) {
          std::vector<uint8_t> bytes(length, filler);
          bytes[position] = static_cast<uint8_t>(byte);
          CHECK_EQ(short_plain_at_block_end(bytes), !is_stop_byte(static_cast<uint8_t>(byte)));
          for (const uint8_t other : kEdgeBytes) {
            if (position + 1 == length) break;
            bytes[position + 1] = other;
            CHECK_EQ(short_plain_at_block_end(bytes), !is_stop_byte(static_cast<uint8_t>(byte)) && !is_stop_byte(other));
          }
        }
      }
    }
  }
}

// A block with stop bytes in several lanes: the first one is placed exactly, whatever follows.
TEST(first_stop_is_the_first_of_several_stop_bytes) {
  for_each_kernel_type([]<class Kernel>() {
    for (size_t first = 0; first < Kernel::kBlock; ++first) {
      for (size_t second = first + 1; second < Kernel::kBlock; ++second) {
        for (const uint8_t stop : {uint8_t{0x00}, uint8_t{0x1F}, uint8_t{0x22}, uint8_t{0x5C}}) {
          std::vector<uint8_t> block(Kernel::kBlock, 0x21);
          block[first] = stop;
          block[second] = static_cast<uint8_t>(stop == 0x22 ? 0x5C : 0x22);
          CHECK_EQ(Kernel::first_stop(block.data(), Kernel::stop_mask(block.data())), first);
        }
      }
    }
  });
}

TEST(plain_run_every_stop_byte_at_every_position) {
  for_each_plain_run([](auto run) {
    for (size_t length = 0; length <= 48; ++length) {
      CHECK_EQ(scan_at_block_end(run, std::vector<uint8_t>(length, 0xE9)), length);
      for (size_t position = 0; position < length; ++position) {
        for (int byte = 0; byte < 256; ++byte) {
          if (!is_stop_byte(static_cast<uint8_t>(byte))) continue;
          std::vector<uint8_t> bytes(length, 0xE9);
          bytes[position] = static_cast<uint8_t>(byte);
          CHECK_EQ(scan_at_block_end(run, bytes), position);
        }
      }
    }
  });
}

TEST(plain_run_matches_reference_on_random_buffers) {
  std::mt19937_64 random(20261216);
  for_each_plain_run([&](auto run) {
    for (int round = 0; round < 200000; ++round) {
      const std::vector<uint8_t> bytes = random_buffer(random);
      size_t first = 0;
      while (first < bytes.size() && !is_stop_byte(bytes[first])) ++first;
      CHECK_EQ(scan_at_block_end(run, bytes), first);
    }
  });
}
