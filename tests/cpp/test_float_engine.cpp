// The float engine against the C++ library's own conversions: shortest digits against
// std::to_chars, decimal reading against std::from_chars, digit writing against snprintf.
// TARVIX_FLOAT_TEST_SCALE=N multiplies the random case counts by N (default 1).
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include "de/float_parse.hpp"
#include "de/pow10_table.hpp"
#include "runner.hpp"
#include "ser/float_format.hpp"
#include "reference_float.hpp"

namespace {

using tarvix::ser::DecimalDigits;

uint64_t scaled(uint64_t count) {
  static const uint64_t scale = [] {
    const char* text = std::getenv("TARVIX_FLOAT_TEST_SCALE");
    const long long value = text != nullptr ? std::atoll(text) : 1;
    return static_cast<uint64_t>(value > 0 ? value : 1);
  }();
  return count * scale;
}

std::string hex_bits(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Shortest digits

// The digits and exponent of std::to_chars's shortest scientific text, trailing zeros dropped.
DecimalDigits reference_shortest(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  uint64_t significand = 0;
  int fraction_digits = 0;
  const char* at = text;
  significand = static_cast<uint64_t>(*at++ - '0');
  if (*at == '.') {
    for (++at; *at != 'e'; ++at, ++fraction_digits) significand = significand * 10 + static_cast<uint64_t>(*at - '0');
  }
  int exponent = 0;
  std::from_chars(at + (at[1] == '+' ? 2 : 1), result.ptr, exponent);
  exponent -= fraction_digits;
  while (significand != 0 && significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  return {significand, exponent};
}

// Compares one positive finite nonzero double; returns whether it matched.
bool check_shortest(double value) {
  const DecimalDigits got = tarvix::ser::shortest_decimal(value);
  const DecimalDigits expected = reference_shortest(value);
  if (got.significand == expected.significand && got.exponent == expected.exponent) return true;
  unit::report(__FILE__, __LINE__,
               "shortest_decimal(" + hex_bits(value) + "): got " + std::to_string(got.significand) + "e" +
                   std::to_string(got.exponent) + ", expected " + std::to_string(expected.significand) +
                   "e" + std::to_string(expected.exponent));
  return false;
}

// The value and a few neighbours on each side, where positive, finite and nonzero.
void check_shortest_around(double value, int neighbours) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int offset = -neighbours; offset <= neighbours; ++offset) {
    const uint64_t near = bits + static_cast<uint64_t>(static_cast<int64_t>(offset));
    if (near == 0 || near >= 0x7FF0000000000000ull) continue;
    check_shortest(std::bit_cast<double>(near));
  }
}

double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace

TEST(float_engine_shortest_examples) {
  using tarvix::ser::shortest_decimal;
  const struct {
    double value;
    uint64_t significand;
    int exponent;
  } cases[] = {
      {1.0, 1, 0},
      {0.1, 1, -1},
      {0.3, 3, -1},
      {100.0, 1, 2},
      {1e23, 1, 23},
      {5e-324, 5, -324},
      {1.7976931348623157e308, 17976931348623157ull, 292},
      {2.2250738585072014e-308, 22250738585072014ull, -324},
      {562949953421312.25, 5629499534213122ull, -1},  // a tie, to the even digit
      {562949953421312.75, 5629499534213128ull, -1},
      {9007199254740992.0, 9007199254740992ull, 0},
      {65.613616999999977, 6561361699999998ull, -14},  // written with 17 digits, 16 suffice
      {0.30000000000000004, 30000000000000004ull, -17},
  };
  for (const auto& test : cases) {
    const DecimalDigits got = shortest_decimal(test.value);
    CHECK_EQ(got.significand, test.significand);
    CHECK_EQ(got.exponent, test.exponent);
  }
}

TEST(float_engine_shortest_special_values) {
  // Every power of two (each takes the shortened-interval path or the integer path) and its
  // neighbours, across the whole range of normals and subnormals.
  for (int exponent = -1074; exponent <= 1023; ++exponent) check_shortest_around(std::ldexp(1.0, exponent), 2);
  // Powers of ten and their neighbours.
  for (int exponent = -323; exponent <= 308; ++exponent) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", exponent);
    check_shortest_around(std::strtod(text, nullptr), 3);
  }
  // Subnormals: the smallest few thousand, the largest, and the smallest normals.
  for (uint64_t bits = 1; bits <= 5000; ++bits) check_shortest(from_bits(bits));
  check_shortest_around(from_bits(0x000FFFFFFFFFFFFFull), 3);
  check_shortest_around(from_bits(0x0010000000000000ull), 3);
  // The largest finite values.
  for (uint64_t bits = 0x7FEFFFFFFFFFFF00ull; bits < 0x7FF0000000000000ull; ++bits) check_shortest(from_bits(bits));
  // Integers: all below 2^20, every power-of-two boundary up to 2^53, and random ones up to 2^54.
  for (uint64_t integer = 1; integer < (1u << 20); ++integer) check_shortest(static_cast<double>(integer));
  for (int shift = 20; shift <= 54; ++shift) {
    for (int offset = -3; offset <= 3; ++offset) {
      check_shortest(static_cast<double>((uint64_t{1} << shift) + static_cast<uint64_t>(static_cast<int64_t>(offset))));
    }
  }
  std::mt19937_64 random(11);
  for (int round = 0; round < 200000; ++round) check_shortest(static_cast<double>((random() >> (10 + round % 44)) | 1));
  // Every significand field pattern of one bit, and all ones, at every exponent.
  for (uint64_t biased = 0; biased < 0x7FF; ++biased) {
    check_shortest(from_bits((biased << 52) | 0x000FFFFFFFFFFFFFull));
    for (int bit = 0; bit < 52; ++bit) check_shortest(from_bits((biased << 52) | (uint64_t{1} << bit)));
  }
}

TEST(float_engine_shortest_short_decimals) {
  // Doubles read from decimals of one to six digits: their shortest digits are often those very
  // digits, which exercises the exact-integer and tie branches.
  std::mt19937_64 random(5);
  char text[48];
  for (int exponent = -330; exponent <= 310; ++exponent) {
    for (int round = 0; round < 150; ++round) {
      const uint64_t digits = 1 + random() % (round < 50 ? 99 : 999999);
      std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(digits), exponent);
      const double value = std::strtod(text, nullptr);
      if (value == 0 || !std::isfinite(value)) continue;
      check_shortest(value);
    }
  }
}

TEST(float_engine_shortest_random_bits) {
  std::mt19937_64 random(1);
  const uint64_t rounds = scaled(20'000'000);
  int failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 20; ++round) {
    const uint64_t bits = random() & 0x7FFFFFFFFFFFFFFFull;
    if (bits == 0 || bits >= 0x7FF0000000000000ull) continue;
    if (!check_shortest(from_bits(bits))) ++failures;
  }
}

// ---------------------------------------------------------------------------------------------
// Decimal reading

namespace {

struct ParseStats {
  uint64_t cases = 0;
  uint64_t refused = 0;  // returned false although the value is finite
};

int decimal_digits(uint64_t n) { return tarvix::ser::decimal_digit_count(n); }

// Checks fast_float_from_decimal against std::from_chars on "[-]<significand>e<exponent10>".
void check_parse(uint64_t significand, int64_t exponent10, bool negative, ParseStats& stats) {
  char text[64];
  char* at = text;
  if (negative) *at++ = '-';
  at = std::to_chars(at, text + 32, significand).ptr;  // at most 20 digits
  *at++ = 'e';
  at = std::to_chars(at, text + sizeof text, exponent10).ptr;
  double expected = 0;
  const auto result = std::from_chars(text, at, expected);
  bool overflow = false;
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: it overflows when the leading digit's exponent is positive.
    overflow = exponent10 + decimal_digits(significand) > 0;
    expected = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc{}) {
    unit::report(__FILE__, __LINE__, std::string("from_chars refused ") + text);
    return;
  }
  ++stats.cases;
  double got = 0;
  const bool converted = tarvix::de::fast_float_from_decimal(significand, exponent10, negative, got);
  if (overflow) {
    if (converted) unit::report(__FILE__, __LINE__, std::string(text) + " overflows but gave " + hex_bits(got));
    return;
  }
  if (!converted) {
    ++stats.refused;
    return;
  }
  if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(expected)) {
    unit::report(__FILE__, __LINE__,
                 std::string(text) + ": got " + hex_bits(got) + ", expected " + hex_bits(expected));
  }
}

// The first 19 significant digits of a decimal in "%.Ne" form, as significand and exponent.
void truncate_to_19_digits(const char* scientific, uint64_t& significand, int64_t& exponent10) {
  significand = 0;
  int taken = 0;
  const char* at = scientific;
  for (; *at != 'e'; ++at) {
    if (*at == '.') continue;
    if (taken < 19) {
      significand = significand * 10 + static_cast<uint64_t>(*at - '0');
      ++taken;
    }
  }
  const int written = std::atoi(at + 1);
  exponent10 = written - (taken - 1);
}

uint64_t power_of_five(int exponent) {
  uint64_t power = 1;
  for (int i = 0; i < exponent; ++i) power *= 5;
  return power;
}

}  // namespace

TEST(float_engine_parse_examples) {
  using tarvix::de::fast_float_from_decimal;
  const struct {
    uint64_t significand;
    int64_t exponent10;
    bool negative;
    double expected;
  } cases[] = {
      {0, 0, false, 0.0},
      {0, 400, true, -0.0},
      {1, -400, false, 0.0},
      {1, -400, true, -0.0},
      {65613616999999977ull, -15, true, -65.613616999999977},
      {17976931348623157ull, 292, false, 1.7976931348623157e308},
      {22250738585072014ull, -324, false, 2.2250738585072014e-308},
      {5, -324, false, 5e-324},
      {24703282292062328ull, -340, false, 5e-324},  // just above half the smallest subnormal
      {24703282292062327ull, -340, false, 0.0},     // just below it
      {9007199254740993ull, 0, false, 9007199254740992.0},  // a tie: to the even double below
      {9007199254740995ull, 0, false, 9007199254740996.0},  // a tie: to the even double above
      {1000000000000000000ull, -18, false, 1.0},
      {5000000000000000000ull, -19, false, 0.5},
  };
  for (const auto& test : cases) {
    double got = 12345;
    CHECK(fast_float_from_decimal(test.significand, test.exponent10, test.negative, got));
    CHECK_EQ(hex_bits(got), hex_bits(test.expected));
  }
  double ignored;
  CHECK(!fast_float_from_decimal(17976931348623159ull, 292, false, ignored));
  CHECK(!fast_float_from_decimal(1, 309, true, ignored));
  CHECK(!fast_float_from_decimal(1, std::numeric_limits<int64_t>::max(), false, ignored));
  CHECK(fast_float_from_decimal(1, std::numeric_limits<int64_t>::min(), false, ignored) && ignored == 0);
}

TEST(float_engine_parse_random) {
  std::mt19937_64 random(2);
  ParseStats stats;
  const uint64_t rounds = scaled(10'000'000);
  for (uint64_t round = 0; round < rounds; ++round) {
    // Significands of every length up to 19 digits; exponents across and beyond the range.
    const int length = 1 + static_cast<int>(random() % 19);
    uint64_t low = 1;
    for (int i = 1; i < length; ++i) low *= 10;
    const uint64_t significand = low + random() % (low * 9);
    const int64_t exponent10 = round % 2 == 0 ? static_cast<int64_t>(random() % 700) - 360
                                              : static_cast<int64_t>(random() % 640) - 324 - length + 1;
    check_parse(significand, exponent10, (random() & 1) != 0, stats);
  }
  // Full 64-bit significands below 10^19 with 17 to 19 digits, the shape of long float text.
  for (uint64_t round = 0; round < rounds / 10; ++round) {
    const uint64_t significand = random() % 10000000000000000000ull;
    check_parse(significand, static_cast<int64_t>(random() % 60) - 40 - decimal_digits(significand), false, stats);
  }
  CHECK_EQ(stats.refused, uint64_t{0});
}

TEST(float_engine_parse_halfway_cases) {
  if (std::numeric_limits<long double>::digits < 55) return;  // midpoints need more precision
  std::mt19937_64 random(3);
  ParseStats stats;
  char text[80];
  auto check_midpoint_above = [&](double value) {
    // The exact midpoint between value and the next double up, truncated to 19 digits, and that
    // truncation plus one unit in its last digit.
    // Above the largest finite value the next step is 2^1024, one unit in its last place up.
    const long double above = value == std::numeric_limits<double>::max()
                                  ? 2 * static_cast<long double>(value) - std::nextafter(value, 0.0)
                                  : static_cast<long double>(std::nextafter(value, INFINITY));
    const long double midpoint = (static_cast<long double>(value) + above) / 2;
    std::snprintf(text, sizeof text, "%.30Le", midpoint);
    uint64_t significand;
    int64_t exponent10;
    truncate_to_19_digits(text, significand, exponent10);
    for (uint64_t offset = 0; offset <= 2; ++offset) check_parse(significand + offset, exponent10, false, stats);
    if (significand > 1) check_parse(significand - 1, exponent10, true, stats);
  };
  // Subnormal and overflow boundaries.
  for (uint64_t bits = 0; bits < 64; ++bits) check_midpoint_above(from_bits(bits));
  for (uint64_t bits = 0x000FFFFFFFFFFFF0ull; bits < 0x0010000000000010ull; ++bits) check_midpoint_above(from_bits(bits));
  for (uint64_t bits = 0x7FEFFFFFFFFFFFC0ull; bits < 0x7FF0000000000000ull; ++bits) check_midpoint_above(from_bits(bits));
  const uint64_t rounds = scaled(250'000);
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t bits = random() % 0x7FF0000000000000ull;
    check_midpoint_above(from_bits(round % 8 == 0 ? bits >> 12 : bits));
  }

  // Exact ties, which can only have decimal exponents -4 to 23, and their neighbours.
  auto check_neighbourhood = [&](uint64_t significand, int64_t exponent10) {
    for (int offset = -1; offset <= 1; ++offset) {
      check_parse(significand + static_cast<uint64_t>(static_cast<int64_t>(offset)), exponent10, offset == 1, stats);
    }
  };
  const uint64_t low54 = uint64_t{1} << 53;
  for (uint64_t round = 0; round < rounds; ++round) {
    // X * 2^s for an odd 54-bit X: half way at exponent10 0, also written with decimal zeros.
    const uint64_t odd = (low54 + random() % low54) | 1;
    const uint64_t tie = odd << (random() % 10);
    check_neighbourhood(tie, 0);
    uint64_t scaled_tie = tie;
    for (int zeros = 1; scaled_tie <= 9999999999999999999ull / 10; ++zeros) {
      scaled_tie *= 10;
      check_neighbourhood(scaled_tie, -zeros);
    }
    // X = 5^q * odd for q in 1..23: X * 2^s = (odd * 2^(s - q)) * 10^q.
    const int q = 1 + static_cast<int>(random() % 23);
    const uint64_t five = power_of_five(q);
    const uint64_t first = (low54 + five - 1) / five, count = (2 * low54 - 1) / five + 1 - first;
    if (count > 0) {
      const uint64_t factor = (first + random() % count) | 1;
      if (factor * five < 2 * low54) check_neighbourhood(factor << (random() % 8), q);
    }
    // X * 5^j * 10^-j = X * 2^-j for j in 1..4.
    const int j = 1 + static_cast<int>(random() % 4);
    const uint64_t limit = 9999999999999999999ull / power_of_five(j);
    if (limit > low54) {
      const uint64_t x = (low54 + random() % ((limit < 2 * low54 ? limit : 2 * low54) - low54)) | 1;
      check_neighbourhood(x * power_of_five(j), -j);
    }
    // Exactly representable values M * 2^-j = (M * 5^j) * 10^-j, up to 19 digits.
    const int k = 1 + static_cast<int>(random() % 27);
    const uint64_t m = 1 + random() % (9999999999999999999ull / power_of_five(k));
    if (m < low54) check_neighbourhood(m * power_of_five(k), -k);
  }
  CHECK_EQ(stats.refused, uint64_t{0});
}

// ---------------------------------------------------------------------------------------------
// Digits, layout and the table

TEST(float_engine_digit_count_and_digits) {
  using tarvix::ser::decimal_digit_count;
  using tarvix::ser::write_digits;
  auto check_digits = [](uint64_t value) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
    char out[40];
    std::memset(out, 0x55, sizeof out);
    const size_t count = write_digits(value, out);
    CHECK_EQ(std::string(out, count), std::string(expected));
    CHECK_EQ(decimal_digit_count(value), static_cast<int>(std::strlen(expected)));
    for (size_t i = count < 8 ? 8 : count; i < sizeof out; ++i) CHECK(out[i] == 0x55);
  };
  for (uint64_t value = 0; value < 200000; ++value) check_digits(value);
  std::mt19937_64 random(4);
  uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    check_digits(power);
    check_digits(digits == 20 ? ~uint64_t{0} : power * 10 - 1);
    for (int round = 0; round < 20000; ++round) {
      check_digits(digits == 20 ? power + random() % (~uint64_t{0} - power) : power + random() % (power * 9));
    }
    if (digits < 20) power *= 10;
  }
  for (int bit = 0; bit < 64; ++bit) {
    check_digits(uint64_t{1} << bit);
    check_digits((uint64_t{1} << bit) - 1);
  }
}

TEST(float_engine_layout_matches_reference) {
  const double examples[] = {1.0, 100.0, 0.1, 0.1 + 0.2, 123.456, -0.0, 0.0, 1e15, 9999999999999998.0, 1e16,
                             1.2345678901234567e19, 1e100, -1.5e300, 1.7976931348623157e308, 1e-5, 2.5e-5,
                             1e-6, 1.5e-6, 1e-7, 9.999999999999999e-6, 2.2250738585072014e-308, 5e-324,
                             562949953421312.25, 562949953421312.75, -1.234567890123456e-5, 123456789012345.67,
                             0.12345678901234567, 1234567890123456.7, 0.00012345678901234567, 12345678.0};
  auto check_layout = [](double value) {
    char expected[unit::kReferenceFloatText];
    const size_t expected_length = unit::reference_format_float(value, expected);
    char got[64];
    std::memset(got, 0x55, sizeof got);
    const size_t length = tarvix::ser::format_shortest(value, got);
    if (std::string(got, length) != std::string(expected, expected_length)) {
      unit::report(__FILE__, __LINE__,
                   "format_shortest(" + hex_bits(value) + ") = " + std::string(got, length) + ", expected " +
                       std::string(expected, expected_length));
    }
    CHECK(length <= 24);
    for (size_t i = tarvix::ser::kFloatTextRoom; i < sizeof got; ++i) CHECK(got[i] == 0x55);
  };
  for (const double value : examples) {
    check_layout(value);
    check_layout(-value);
  }
  // Each decimal exponent around the fixed-notation bounds, with one to seventeen digits.
  std::mt19937_64 random(6);
  for (int exponent = -25; exponent <= 25; ++exponent) {
    for (int digits = 1; digits <= 17; ++digits) {
      for (int round = 0; round < 20; ++round) {
        char text[48];
        uint64_t significand = 1 + random() % 9;
        for (int i = 1; i < digits; ++i) significand = significand * 10 + random() % 10;
        std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(significand), exponent - digits + 1);
        check_layout(std::strtod(text, nullptr));
      }
    }
  }
  const uint64_t rounds = scaled(300000);
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t bits = random();
    if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) continue;
    check_layout(from_bits(bits));
  }
}

TEST(float_engine_pow10_table) {
  using namespace tarvix::de;
  // The table agrees with the C library's own reading of 1eK: its top 53 bits, rounded.
  for (int k = -307; k <= 308; ++k) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", k);
    const uint64_t bits = std::bit_cast<uint64_t>(std::strtod(text, nullptr));
    const Uint128& entry = kPow10Significands[k - kPow10MinExponent];
    // Rounded to nearest; 10^23 is exactly half way and goes to the even neighbour below.
    const bool tie = (entry.high & 0x7FF) == 0x400 && entry.low == 0;
    uint64_t mantissa = (entry.high >> 11) + (((entry.high >> 10) & 1) != 0 && !(tie && ((entry.high >> 11) & 1) == 0));
    int carry = 0;
    if (mantissa == uint64_t{1} << 53) {
      mantissa >>= 1;
      carry = 1;
    }
    CHECK_EQ(mantissa & ((uint64_t{1} << 52) - 1), bits & ((uint64_t{1} << 52) - 1));
    const int exponent = static_cast<int>(bits >> 52) - 1023;
    CHECK_EQ(tarvix::de::floor_log2_pow10(k) + carry, exponent);
    // Rounding an inexact entry up must not carry into the high word.
    if (!tarvix::de::pow10_is_exact(k)) CHECK(entry.low != ~uint64_t{0});
  }
  std::mt19937_64 random(8);
  for (int round = 0; round < 100000; ++round) {
    const uint64_t a = round < 4 ? ~uint64_t{0} >> round : random(), b = round < 4 ? ~uint64_t{0} : random();
    const Uint128 fast = multiply_64x64(a, b), portable = multiply_64x64_portable(a, b);
    CHECK(fast.high == portable.high && fast.low == portable.low);
  }
}

TEST(float_engine_eight_digit_reading) {
  using tarvix::de::leading_digit_count;
  using tarvix::de::parse_eight_digits;
  std::mt19937_64 random(9);
  uint8_t bytes[8];
  for (int round = 0; round < 200000; ++round) {
    const uint32_t value = static_cast<uint32_t>(round < 1000 ? round * 99999 + round % 7 : random() % 100000000);
    char text[16];
    std::snprintf(text, sizeof text, "%08u", value);
    std::memcpy(bytes, text, 8);
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    CHECK_EQ(leading_digit_count(word), 8u);
    CHECK_EQ(parse_eight_digits(bytes), value);
  }
  // Any byte other than a digit, at any position, ends the count there; bytes after it do not
  // matter.
  for (int position = 0; position < 8; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      for (const char* filler : {"12345678", "1234\x00\xff/:"}) {
        std::memcpy(bytes, "12345678", 8);
        std::memcpy(bytes + position + 1, filler, 7 - position);
        bytes[position] = static_cast<uint8_t>(byte);
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        const bool digit = byte >= '0' && byte <= '9';
        if (!digit) CHECK_EQ(leading_digit_count(word), static_cast<unsigned>(position));
        if (digit && position == 7) CHECK_EQ(leading_digit_count(word), 8u);
      }
    }
  }
}

TEST(float_engine_sixteen_digits_paths_agree) {
  using namespace tarvix::ser::float_format_detail;
  std::mt19937_64 random(10);
  for (int round = 0; round < 200000; ++round) {
    const uint64_t value = round < 100 ? (round == 0 ? 0 : 9999999999999999ull - static_cast<uint64_t>(round))
                                       : random() % 10000000000000000ull;
    const SixteenDigits fast = sixteen_digits(value), scalar = sixteen_digits_scalar(value);
    CHECK(fast.first == scalar.first && fast.second == scalar.second);
  }
}
