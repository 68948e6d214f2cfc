// Numbers with more digits than a 64-bit significand holds: the short text they are reduced to
// rounds as the C library's strtod rounds the whole token (exact for any length), and tokens of a
// billion digits, made without a billion bytes of memory.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "de/decoder.hpp"
#include "de/long_decimal.hpp"
#include "de/number.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::DecimalRange;
using tarvix::de::DecimalText;
using tarvix::de::DecodeError;
using tarvix::de::DecodeErrorKind;
using tarvix::de::InputCursor;
using tarvix::de::NumberToken;

std::string hex_bits(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)));
  return text;
}

// What `convert_float` makes of the token that fills the range: the value, or NaN for InvalidNumber.
double converted(const uint8_t* bytes, size_t length) {
  InputCursor cursor{bytes, bytes + length};
  NumberToken token;
  DecodeError error;
  if (!tarvix::de::scan_number(cursor, token, error) || cursor.next != cursor.end || !token.is_float) {
    unit::report(__FILE__, __LINE__, "not one float token");
    return 0;
  }
  double value = 0;
  if (tarvix::de::convert_float(token, value, error)) return value;
  CHECK_EQ(static_cast<int>(error.kind), static_cast<int>(DecodeErrorKind::InvalidNumber));
  return std::numeric_limits<double>::quiet_NaN();
}

// The shortened text of the token, and the value it converts to, against strtod of the token.
void check_token(const std::string& token) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(token.data());
  InputCursor cursor{bytes, bytes + token.size()};
  NumberToken scanned;
  DecodeError error;
  if (!tarvix::de::scan_number(cursor, scanned, error) || cursor.next != cursor.end) {
    unit::report(__FILE__, __LINE__, "not one number: " + token.substr(0, 60));
    return;
  }
  const double expected = std::strtod(token.c_str(), nullptr);
  DecimalText text;
  const DecimalRange range = tarvix::de::shorten_decimal(bytes + scanned.negative, scanned.end, scanned.digit_count,
                                                         scanned.exponent10, scanned.negative, text);
  double shortened = std::numeric_limits<double>::infinity();
  if (range == DecimalRange::Text) {
    size_t digits = 0;
    for (const char* at = text.bytes; *at != 'e'; ++at) digits += *at >= '0' && *at <= '9';
    CHECK(digits <= tarvix::de::kKeptDigits + 2);  // with the 0 before the point
    shortened = std::strtod(text.bytes, nullptr);
  } else if (range == DecimalRange::Zero) {
    shortened = scanned.negative ? -0.0 : 0.0;
  }
  if (range == DecimalRange::TooLarge) shortened = scanned.negative ? -shortened : shortened;
  const double value = converted(bytes, token.size());
  const double expected_value = std::isinf(expected) ? std::numeric_limits<double>::quiet_NaN() : expected;
  if (hex_bits(shortened) != hex_bits(expected) || hex_bits(value) != hex_bits(expected_value)) {
    unit::report(__FILE__, __LINE__,
                 token.substr(0, 80) + "... (" + std::to_string(token.size()) + " bytes): shortened to " +
                     hex_bits(shortened) + ", converted to " + hex_bits(value) + ", expected " + hex_bits(expected));
  }
}

std::string random_digits(std::mt19937_64& random, size_t count) {
  std::string digits(count, '0');
  for (char& digit : digits) digit = static_cast<char>('0' + random() % 10);
  return digits;
}

// The exact decimal value of the point halfway between `value` and the next double up (2^1024
// above the largest), in scientific form with every digit: a long double holds it exactly.
std::string midpoint_above(double value) {
  const long double above = value == std::numeric_limits<double>::max()
                                ? 2 * static_cast<long double>(value) - std::nextafter(value, 0.0)
                                : static_cast<long double>(std::nextafter(value, INFINITY));
  const long double midpoint = (static_cast<long double>(value) + above) / 2;
  char text[1200];
  std::snprintf(text, sizeof text, "%.1100Le", midpoint);
  std::string scientific(text);
  // Trailing zeros dropped: the digits end with the last nonzero one.
  const size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(digits.find_last_not_of('0') + 1);
  if (digits.back() == '.') digits += '0';
  return digits + scientific.substr(e);
}

// One piece of zero digits mapped again and again: the digits of a billion-digit token in memory
// that costs only the piece.
class RepeatedZeros {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  // `prefix`, `count` zero digits (a multiple of kPiece) and `suffix`.
  RepeatedZeros(const std::string& prefix, size_t count, const std::string& suffix) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = page + count + page;
    void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    region_ = static_cast<uint8_t*>(region);
    const int piece = memfd_create("zeros", 0);
    bool mapped = piece >= 0 && ftruncate(piece, kPiece) == 0;
    if (mapped) {
      void* writable = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED, piece, 0);
      mapped = writable != MAP_FAILED;
      if (mapped) {
        std::memset(writable, '0', kPiece);
        munmap(writable, kPiece);
      }
    }
    for (size_t at = 0; mapped && at < count; at += kPiece) {
      mapped = mmap(region_ + page + at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, piece, 0) != MAP_FAILED;
    }
    if (piece >= 0) close(piece);
    if (!mapped) return;
    begin_ = region_ + page - prefix.size();
    std::memcpy(begin_, prefix.data(), prefix.size());
    std::memcpy(region_ + page + count, suffix.data(), suffix.size());
    length_ = prefix.size() + count + suffix.size();
  }
  ~RepeatedZeros() {
    if (region_ != nullptr) munmap(region_, size_);
  }
  RepeatedZeros(const RepeatedZeros&) = delete;
  RepeatedZeros& operator=(const RepeatedZeros&) = delete;

  const uint8_t* begin() const { return begin_; }
  size_t length() const { return length_; }

 private:
  uint8_t* region_ = nullptr;
  size_t size_ = 0;
  uint8_t* begin_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

// Tokens of hundreds to thousands of significant digits, with zeros before them, among them and
// after them, on both sides of the point, across the whole range and beyond it.
TEST(long_decimal_random_tokens) {
  std::mt19937_64 random(28);
  for (int round = 0; round < 3000; ++round) {
    const std::string sign = random() % 2 == 0 ? "" : "-";
    std::string digits = std::to_string(1 + random() % 9) + random_digits(random, 600 + random() % 2400);
    if (round % 3 == 0) digits.replace(1 + random() % 500, 300 + random() % 1000, std::string(1300, '0'));
    const int64_t exponent = static_cast<int64_t>(random() % 1400) - 700;
    const size_t point = random() % digits.size();
    std::string token;
    switch (round % 4) {
      case 0:  // all of it an integer part, scaled down
        token = sign + digits + "e" + std::to_string(exponent - static_cast<int64_t>(digits.size()));
        break;
      case 1:  // a point among the digits
        token = sign + digits.substr(0, point + 1) + "." + digits.substr(point + 1) + "0" + "e" +
                std::to_string(exponent - static_cast<int64_t>(point));
        break;
      case 2:  // below one, after a run of zeros
        token = sign + "0." + std::string(random() % 3000, '0') + digits + "e" + std::to_string(exponent + 1500);
        break;
      default:  // below one, no exponent
        token = sign + "0." + std::string(random() % 330, '0') + digits;
        break;
    }
    check_token(token);
  }
}

// The points halfway between two doubles, which have up to 767 significant digits (the
// subnormals' and the smallest normals' the most): exact they round to the even neighbour, with a
// nonzero digit far beyond the kept ones up, with that digit taken off the last one down.
TEST(long_decimal_halfway_points) {
  if (std::numeric_limits<long double>::digits < 55 || std::numeric_limits<long double>::min_exponent > -1100) return;
  std::mt19937_64 random(767);
  auto check_around = [&](double value) {
    const std::string midpoint = midpoint_above(value);
    const size_t e = midpoint.find('e');
    const std::string mantissa = midpoint.substr(0, e), exponent = midpoint.substr(e);
    for (const std::string sign : {"", "-"}) {
      check_token(sign + mantissa + exponent);
      check_token(sign + mantissa + std::string(2000, '0') + exponent);
      check_token(sign + mantissa + std::string(900, '0') + "1" + exponent);
      check_token(sign + mantissa + std::string(5000, '0') + "1" + exponent);
      // Just below: the last nonzero digit one less, then nines.
      std::string below = mantissa.substr(0, mantissa.find_last_not_of("0.") + 1);
      --below.back();
      if (below.find('.') == std::string::npos) below += '.';
      check_token(sign + below + std::string(1500, '9') + exponent);
    }
  };
  for (uint64_t bits = 0; bits < 40; ++bits) check_around(std::bit_cast<double>(bits));
  for (uint64_t bits = 0x000FFFFFFFFFFFF8ull; bits < 0x0010000000000008ull; ++bits) check_around(std::bit_cast<double>(bits));
  for (uint64_t bits = 0x7FEFFFFFFFFFFFF0ull; bits < 0x7FF0000000000000ull; ++bits) check_around(std::bit_cast<double>(bits));
  for (int round = 0; round < 400; ++round) {
    const uint64_t bits = random() % 0x7FF0000000000000ull;
    check_around(std::bit_cast<double>(round % 4 == 0 ? bits >> 11 : bits));
  }
}

// The written exponent against a fraction of 2^30 + 1 digits, made of one piece of memory mapped
// again and again: 1e10737418250 would meet the fraction (and give 1) if its digits stopped
// counting near 10^9, but the value is 10^(10737418250 - 2^30 - 1), far too large.
TEST(long_decimal_billion_digit_tokens) {
  const size_t zeros = size_t{1} << 30;
  const RepeatedZeros too_large("0.", zeros, "1e10737418250");
  const RepeatedZeros one("0.", zeros, "1e1073741825");
  if (too_large.begin() == nullptr || one.begin() == nullptr) {
    unit::report(__FILE__, __LINE__, "cannot map the repeated zeros");
    return;
  }
  CHECK(std::isnan(converted(too_large.begin(), too_large.length())));
  CHECK_EQ(converted(one.begin(), one.length()), 1.0);
  DecodeError error;
  uint64_t position = 0;
  CHECK(!tarvix::de::validate_document(too_large.begin(), too_large.length(), error, position));
  CHECK_EQ(static_cast<int>(error.kind), static_cast<int>(DecodeErrorKind::InvalidNumber));
  CHECK_EQ(position, uint64_t{too_large.length()});
  CHECK(tarvix::de::validate_document(one.begin(), one.length(), error, position));
}
