// Micro-benchmark of the float engine on the numbers of a JSON document (canada.json by default):
// nanoseconds per call of the shortest-digits formatter with its layout against the std::to_chars
// path of ser/number.hpp, and of decimal reading against std::from_chars. Not part of the tests.
//
//   include=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("include"))')
//   g++ -std=c++20 -O2 -Isrc -isystem "$include" bench/float_engine.cpp -o build/float_engine_bench
//   build/float_engine_bench [document.json | random | short] [repetitions]
//
// "random" uses 100000 doubles from random bit patterns, "short" 100000 decimals with two
// fraction digits (prices); both written by the present formatter.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "de/float_parse.hpp"
#include "ser/float_format.hpp"
#include "../tests/cpp/reference_float.hpp"

namespace {

struct Token {
  const char* begin;
  const char* end;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every number token with a fraction or an exponent (outside strings).
std::vector<Token> float_tokens(const std::string& text) {
  std::vector<Token> tokens;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    if (*at == '"') {
      for (++at; at != end && *at != '"'; ++at) at += *at == '\\' && at + 1 != end;
      if (at != end) ++at;
      continue;
    }
    if (*at != '-' && !is_digit(*at)) {
      ++at;
      continue;
    }
    const char* const begin = at;
    bool is_float = false;
    while (at != end && (is_digit(*at) || *at == '-' || *at == '+' || *at == '.' || *at == 'e' || *at == 'E')) {
      is_float |= *at == '.' || *at == 'e' || *at == 'E';
      ++at;
    }
    if (is_float) tokens.push_back({begin, at});
  }
  return tokens;
}

// The decoder's shape of reading: the digits into a 64-bit significand (exact up to 19
// significant digits), the exponent, then the fast conversion, with from_chars behind it.
struct Decimal {
  uint64_t significand;
  int64_t exponent10;
  bool negative;
  bool exact;  // at most 19 significant digits
};

// Accumulates a run of digits, eight at a time while eight are left. (The running value is a
// local: through a reference, every byte stored through a char pointer might change it.)
[[gnu::always_inline]] inline const char* take_digits(const char* at, const char* end, uint64_t& significand) {
  uint64_t value = significand;
  while (end - at >= 8 && tarvix::de::is_eight_digits(reinterpret_cast<const uint8_t*>(at))) {
    value = value * 100000000 + tarvix::de::parse_eight_digits(reinterpret_cast<const uint8_t*>(at));
    at += 8;
  }
  while (at != end && is_digit(*at)) value = value * 10 + static_cast<uint64_t>(*at++ - '0');
  significand = value;
  return at;
}

[[gnu::always_inline]] inline Decimal scan(const Token& token) {
  const char* at = token.begin;
  Decimal decimal{0, 0, *at == '-', true};
  at += decimal.negative;
  const char* const digits = at;
  uint64_t significand = 0;
  at = take_digits(at, token.end, significand);
  const char* const integer_end = at;
  int64_t fraction_digits = 0;
  if (at != token.end && *at == '.') {
    const char* const fraction = ++at;
    at = take_digits(at, token.end, significand);
    fraction_digits = at - fraction;
  }
  decimal.significand = significand;
  if ((integer_end - digits) + fraction_digits > 19) {
    // Leading zeros are not significant.
    int64_t significant = (integer_end - digits) + fraction_digits;
    for (const char* digit = digits; digit != at && (*digit == '0' || *digit == '.'); ++digit) significant -= *digit == '0';
    decimal.exact = significant <= 19;
  }
  int64_t written = 0;
  if (at != token.end) {  // at the e or E
    ++at;
    const bool negative_exponent = *at == '-';
    at += *at == '-' || *at == '+';
    for (; at != token.end; ++at) {
      if (written < 100000) written = written * 10 + (*at - '0');
    }
    if (negative_exponent) written = -written;
  }
  decimal.exponent10 = written - fraction_digits;
  return decimal;
}

double read_fast(const Token& token) {
  const Decimal decimal = scan(token);
  double value;
  if (decimal.exact && tarvix::de::fast_float_from_decimal(decimal.significand, decimal.exponent10, decimal.negative, value)) {
    return value;
  }
  std::from_chars(token.begin, token.end, value);
  return value;
}

double read_from_chars(const Token& token) {
  double value;
  std::from_chars(token.begin, token.end, value);
  return value;
}

// The decoder's present shape: its own scan of the token (accumulating the integer part only,
// as its integer conversion needs), then from_chars over the token again.
double read_scan_then_from_chars(const Token& token) {
  const char* at = token.begin;
  at += *at == '-';
  uint64_t integer = 0;
  while (at != token.end && is_digit(*at)) integer = integer * 10 + static_cast<uint64_t>(*at++ - '0');
  if (at != token.end && *at == '.') {
    for (++at; at != token.end && is_digit(*at);) ++at;
  }
  if (at != token.end) {  // the exponent
    for (at += 2; at != token.end && is_digit(*at);) ++at;
  }
  double value;
  std::from_chars(token.begin, at, value);
  return value + static_cast<double>(integer & 1) * 0.0;
}

volatile uint64_t sink = 0;

// The best time over the repetitions of one pass of `each` over `items`, per item; what `each`
// returns is summed and kept so that the work is not optimized away.
template <class Items, class Each>
double nanoseconds_per_item(const Items& items, int repetitions, Each each) {
  double best = 1e300;
  for (int round = 0; round < repetitions; ++round) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (const auto& item : items) total += each(item);
    sink = sink + total;
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / static_cast<double>(items.size()));
  }
  return best;
}

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Floats written as a JSON array: random bit patterns, or short decimals such as prices.
std::string synthetic_document(bool short_decimals) {
  std::mt19937_64 random(12);
  std::string text = "[";
  char number[tarvix::ser::kFloatTextRoom];
  for (int i = 0; i < 100000; ++i) {
    double value;
    do {
      value = short_decimals ? static_cast<double>(random() % 1000000) / 100.0 : std::bit_cast<double>(random());
    } while (!std::isfinite(value));
    if (std::floor(value) == value && short_decimals) value += 0.5;  // keep the float shape
    text.append(number, tarvix::ser::format_shortest(value, number));
    text += ',';
  }
  text.back() = ']';
  return text;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "../shared/corpus/bench/canada.json";
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string text;
  if (std::strcmp(path, "random") == 0 || std::strcmp(path, "short") == 0) {
    text = synthetic_document(std::strcmp(path, "short") == 0);
  } else {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    char chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    std::fclose(file);
  }

  const std::vector<Token> tokens = float_tokens(text);
  if (tokens.empty()) {
    std::printf("%s: no floats\n", path);
    return 0;
  }
  std::vector<double> values;
  std::vector<Decimal> decimals;
  size_t fast_refused = 0;
  for (const Token& token : tokens) {
    values.push_back(read_from_chars(token));
    decimals.push_back(scan(token));
    double value;
    const Decimal& decimal = decimals.back();
    if (!decimal.exact || !tarvix::de::fast_float_from_decimal(decimal.significand, decimal.exponent10, decimal.negative, value)) {
      ++fast_refused;
    } else if (bits_of(value) != bits_of(values.back())) {
      std::fprintf(stderr, "mismatch reading %.*s\n", static_cast<int>(token.end - token.begin), token.begin);
      return 1;
    }
  }

  // Formatting: check that both give the same text, then time each.
  char expected[64], got[64];
  for (const double value : values) {
    const size_t expected_length = unit::reference_format_float(value, expected);
    const size_t length = tarvix::ser::format_shortest(value, got);
    if (length != expected_length || std::memcmp(got, expected, length) != 0) {
      std::fprintf(stderr, "mismatch formatting %.17g\n", value);
      return 1;
    }
  }
  const double format_old = nanoseconds_per_item(values, repetitions, [&](double value) {
    return unit::reference_format_float(value, expected) + static_cast<uint8_t>(expected[0]);
  });
  const double format_new = nanoseconds_per_item(values, repetitions, [&](double value) {
    return tarvix::ser::format_shortest(value, got) + static_cast<uint8_t>(got[0]);
  });
  const double to_chars_only = nanoseconds_per_item(values, repetitions, [&](double value) {
    return std::to_chars(expected, expected + sizeof expected, value, std::chars_format::scientific).ptr - expected;
  });
  const double digits_only = nanoseconds_per_item(values, repetitions, [](double value) {
    const tarvix::ser::DecimalDigits decimal = tarvix::ser::shortest_decimal(value < 0 ? -value : value);
    return decimal.significand + static_cast<uint64_t>(decimal.exponent);
  });

  // Reading.
  const double read_old = nanoseconds_per_item(tokens, repetitions, [](const Token& token) {
    return bits_of(read_scan_then_from_chars(token));
  });
  const double from_chars_only = nanoseconds_per_item(tokens, repetitions, [](const Token& token) {
    return bits_of(read_from_chars(token));
  });
  const double read_new = nanoseconds_per_item(tokens, repetitions, [](const Token& token) { return bits_of(read_fast(token)); });
  const double convert_only = nanoseconds_per_item(decimals, repetitions, [](const Decimal& decimal) {
    double value = 0;
    tarvix::de::fast_float_from_decimal(decimal.significand, decimal.exponent10, decimal.negative, value);
    return bits_of(value);
  });

  std::printf("%s: %zu floats (%zu refused by the fast reader), best of %d runs, ns per number\n", path,
              values.size(), fast_refused, repetitions);
  const auto row = [](const char* label, double nanoseconds, double baseline) {
    if (baseline > 0) {
      std::printf("  %-42s %6.1f   (%.2fx faster)\n", label, nanoseconds, baseline / nanoseconds);
    } else {
      std::printf("  %-42s %6.1f\n", label, nanoseconds);
    }
  };
  row("format: to_chars digits + layout (reference)", format_old, 0);
  row("format: format_shortest (digits + layout)", format_new, format_old);
  row("  std::to_chars scientific alone", to_chars_only, 0);
  row("  shortest_decimal alone", digits_only, 0);
  row("read: scan + std::from_chars (present)", read_old, 0);
  row("read: scan + fast_float_from_decimal", read_new, read_old);
  row("  std::from_chars alone", from_chars_only, 0);
  row("  fast_float_from_decimal alone", convert_only, 0);
  return 0;
}
