/*
 * Checks the text made from doubles and unsigned integers. Layout is held to fixed examples, and
 * precision to strtod, which must give back the same bits. Integer digits are compared with
 * snprintf, and the eight-digit word with a counter kept in characters. Small helpers write into
 * stack arrays and return strings, so the tests compare whole texts; the random generators have
 * fixed seeds, so a failure repeats.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runner.hpp"
#include "ser/number.hpp"

namespace {

std::string format(double value) {
  char text[tarvix::ser::kFloatTextRoom];
  // The writer's return value bounds the string, so the text needs no terminator.
  return std::string(text, tarvix::ser::format_shortest(value, text));
}

std::string u64_text(uint64_t value) {
  char digits[tarvix::ser::kDigitsRoom];
  return std::string(digits, tarvix::ser::write_integer(value, digits));
}

double from_bits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

TEST(float_layout_examples) {
  // The cases sit on both sides of each change of layout: 1e15 is written out but 1e16 takes an
  // exponent, and 1e-5 is written out but 1e-6 is not. Doubles near 562949953421312 are 0.125
  // apart, so .2 and .3 both read back as .25 and are equally near; the even digit is expected, as
  // .8 is for .75.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234567e19, "1.2345678901234567e+19"},
      {1e100, "1e+100"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {1e-7, "1e-7"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {562949953421312.25, "562949953421312.2"},
      {562949953421312.75, "562949953421312.8"},
      {-1.234567890123456e-5, "-0.00001234567890123456"},
  };
  for (const auto& test : cases) CHECK_EQ(format(test.value), std::string(test.text));
}

TEST(float_text_reads_back_exactly) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 300000; ++round) {
    uint64_t bits = random();
    if (round % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull;  // subnormals
    // Taking the magnitude below the bits of infinity keeps these rounds finite. The unmasked
    // rounds can still give infinity or NaN, which are skipped below.
    if (round % 4 == 2) bits = (bits & 0x8000000000000000ull) | (random() % 0x7FF0000000000000ull);
    const double value = from_bits(bits);
    if (!std::isfinite(value)) continue;
    const std::string text = format(value);
    // The longest form is a sign, 17 digits, a point and an exponent such as e-308: 1 + 17 + 1 + 5
    // = 24.
    CHECK(text.size() <= 24);
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    if (std::memcmp(&back, &value, sizeof value) != 0) {
      unit::report(__FILE__, __LINE__, text + " does not read back");
    }
  }
}

TEST(u64_digits_at_boundaries) {
  const uint64_t values[] = {0, 1, 9, 10, 99, 100, 12345, 9999999999999999ull, 10000000000000000ull,
                             std::numeric_limits<int64_t>::max(), uint64_t{1} << 63,
                             std::numeric_limits<uint64_t>::max()};
  for (const uint64_t value : values) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
    CHECK_EQ(u64_text(value), std::string(expected));
    CHECK_EQ(tarvix::ser::decimal_digit_count(value), static_cast<int>(std::strlen(expected)));
  }
  uint64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits, power *= 10) {
    CHECK_EQ(u64_text(power).size(), static_cast<size_t>(digits));
    // For one digit, power - 1 is 0, which still takes one character.
    CHECK_EQ(u64_text(power - 1).size(), static_cast<size_t>(digits == 1 ? 1 : digits - 1));
    CHECK_EQ(tarvix::ser::decimal_digit_count(power), digits);
    CHECK_EQ(tarvix::ser::decimal_digit_count(power - 1), digits == 1 ? 1 : digits - 1);
  }
}

TEST(u64_digits_against_printf) {
  // Every value below a million, each power of ten and its neighbours, and random values of every
  // length: each path of the writer and the edges between them.
  std::vector<uint64_t> values;
  for (uint64_t value = 0; value < 1000000; ++value) values.push_back(value);
  uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (uint64_t delta = 0; delta < 3; ++delta) {
      values.push_back(power + delta);
      // For power 1 the subtraction wraps at delta 1 and 2, adding 2^64 - 1 and 2^64 - 2, valid
      // values that test the upper end.
      values.push_back(power - 1 - delta);
    }
    // 10^19 is the largest power of ten that fits in 64 bits, so the last round must not multiply.
    if (digits < 20) power *= 10;
  }
  std::mt19937_64 random(11);
  // Shifting by 0 to 63 bits spreads the values over all lengths, where unshifted ones would
  // nearly all have 19 or 20 digits.
  for (int round = 0; round < 200000; ++round) values.push_back(random() >> (random() % 64));
  char expected[32];
  for (const uint64_t value : values) {
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
    if (u64_text(value) != expected) unit::report(__FILE__, __LINE__, std::string("wrong digits for ") + expected);
  }
}

TEST(eight_digits_exhaustive) {
  // Every value below 10**8, against a decimal counter: the lane arithmetic holds for all of them.
  char counter[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  size_t wrong = 0;
  for (uint32_t value = 0; value < 100000000; ++value) {
    const uint64_t word = tarvix::ser::float_format_detail::eight_digits(value);
    // Each mismatch is counted, but only the first is reported.
    if (std::memcmp(&word, counter, 8) != 0 && wrong++ == 0) {
      unit::report(__FILE__, __LINE__, "wrong digits for " + std::to_string(value));
    }
    // Adds one with carry: from 00000099 the last two characters pass '9' and return to '0', then
    // the next becomes '1' and ends the loop, giving 00000100.
    for (int i = 7; i >= 0 && ++counter[i] > '9'; --i) counter[i] = '0';
  }
  CHECK_EQ(wrong, size_t{0});
}
