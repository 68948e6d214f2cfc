// The encoder's JSON string of UTF-8 bytes (write_json_string, and the escaping of each text kernel
// from the first byte that needs it) against a reference that escapes one byte at a time: every
// byte value at every position of strings of every length to 64 (across the blocks of each
// kernel, and the padded copy of the last ones), beside one, two and three stop bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "reference_json.hpp"
#include "runner.hpp"
#include "ser/string.hpp"

namespace {

namespace text = tarvix::simd::text;
using tarvix::ser::OutputBuffer;

std::string reference(const std::vector<uint8_t>& bytes) {
  std::string json = "\"";
  for (const uint8_t byte : bytes) tarvix::test::append_escaped_ascii(json, byte);
  return json + '"';
}

// What a writer makes of the bytes, after a byte already in the buffer (so that nothing depends
// on the output's alignment), read from a heap block of exactly their size, so that a read past
// them is seen by the sanitizer.
template <class Write>
std::string written(const std::vector<uint8_t>& bytes, Write write) {
  OutputBuffer out;
  if (!out.push_byte('<')) return "no memory";
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  const bool done = write(out, copy, bytes.size());
  std::free(copy);
  PyObject* result = out.finish();
  std::string json(PyBytes_AS_STRING(result) + 1, static_cast<size_t>(PyBytes_GET_SIZE(result)) - 1);
  Py_DECREF(result);
  return done ? json : "no memory";
}

// The bytes through write_json_string and through each kernel's escaping, quoted as
// write_json_string quotes them: of the whole range (which need not start at a stop byte), and
// from its first stop byte on with the plain bytes before it readable, as write_json_string calls it.
void check_string(const std::vector<uint8_t>& bytes) {
  const std::string expected = reference(bytes);
  bool right = written(bytes, [](OutputBuffer& out, const uint8_t* p, size_t n) {
                 return tarvix::ser::write_json_string(out, p, n);
               }) == expected;
  const auto check_kernel = [&]<class Kernel>() {
    right = right && written(bytes, [](OutputBuffer& out, const uint8_t* p, size_t n) {
                       return out.push_byte('"') && tarvix::ser::detail::write_escaped_tail<Kernel>(out, p, n) &&
                              out.push_byte('"');
                     }) == expected;
    right = right && written(bytes, [](OutputBuffer& out, const uint8_t* p, size_t n) {
                       size_t plain = 0;
                       while (plain != n && !tarvix::simd::is_stop_byte(p[plain])) ++plain;
                       return out.push_byte('"') && out.append_bytes(p, plain) &&
                              tarvix::ser::detail::write_escaped_tail<Kernel>(out, p + plain, n - plain, plain) &&
                              out.push_byte('"');
                     }) == expected;
  };
  check_kernel.template operator()<text::NativeKernel>();
  if constexpr (!std::is_same_v<text::NativeKernel, text::WordKernel>) check_kernel.template operator()<text::WordKernel>();
  if (!right) {
    std::string shown;
    for (const uint8_t byte : bytes) shown += std::to_string(byte) + " ";
    unit::report(__FILE__, __LINE__, "wrong JSON string for the bytes " + shown);
  }
}

// Plain bytes, a few of them beyond ASCII, which pass through unchanged.
std::vector<uint8_t> filler(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = i % 7 == 3 ? 0xE4 : static_cast<uint8_t>('a' + i % 26);
  return bytes;
}

// The stop bytes, and the plain bytes beside them that a lane test may take for one.
constexpr uint8_t kStopBytes[] = {0x00, 0x01, 0x0A, 0x1F, 0x22, 0x5C};
constexpr uint8_t kNeighbours[] = {0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0xA2, 0xDC, 0xFF};

}  // namespace

TEST(json_string_of_every_byte_value_at_every_position) {
  for (size_t length = 0; length <= 64; ++length) {
    check_string(filler(length));
    for (size_t at = 0; at < length; ++at) {
      for (unsigned value = 0; value < 256; ++value) {
        std::vector<uint8_t> bytes = filler(length);
        bytes[at] = static_cast<uint8_t>(value);
        check_string(bytes);
        // The same byte after a stop byte, which the writer reaches escaping.
        if (at != 0) {
          bytes[0] = '"';
          check_string(bytes);
        }
      }
    }
  }
}

TEST(json_string_of_two_and_three_stop_bytes_at_every_position) {
  size_t turn = 0;
  const auto next_stop = [&]() { return kStopBytes[turn++ % sizeof kStopBytes]; };
  for (size_t length = 2; length <= 64; ++length) {
    for (size_t first = 0; first < length; ++first) {
      for (size_t second = first + 1; second < length; ++second) {
        std::vector<uint8_t> bytes = filler(length);
        bytes[first] = next_stop();
        bytes[second] = next_stop();
        check_string(bytes);
        for (size_t third = second + 1; third < length; ++third) {
          std::vector<uint8_t> three = bytes;
          three[third] = next_stop();
          check_string(three);
          // A neighbour of the stop bytes in the place of the middle one.
          three[second] = kNeighbours[turn % sizeof kNeighbours];
          check_string(three);
        }
      }
    }
  }
}

TEST(json_string_all_stop_bytes_and_long_runs) {
  // Strings of stop bytes alone (the most output an input byte makes), and long strings whose
  // escapes come in runs of blocks between plain stretches, past the room made for each run.
  for (size_t length = 0; length <= 200; ++length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = kStopBytes[i % sizeof kStopBytes];
    check_string(bytes);
    for (uint8_t& byte : bytes) byte = 0x00;
    check_string(bytes);
  }
  for (const size_t length : {1023u, 1024u, 1025u, 4097u, 20000u}) {
    std::vector<uint8_t> bytes = filler(length);
    bytes[0] = '\\';
    check_string(bytes);
    for (size_t i = 0; i < length; i += 1 + i % 13) bytes[i] = kStopBytes[i % sizeof kStopBytes];
    check_string(bytes);
    for (size_t i = length / 2; i < length; ++i) bytes[i] = 0x1F;
    check_string(bytes);
  }
}
