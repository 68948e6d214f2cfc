// Micro-benchmark of the float engine on the numbers of a JSON document (canada.json by default):
// nanoseconds per number of the shortest-digits formatter with its layout against std::to_chars
// digits with the same layout (the tests' reference), and of the decoder's reading against
// std::from_chars. Not part of the tests; `make test-unit` builds it so that it keeps compiling.
//
//   make test-unit && build/unit/tarvix_float_engine_bench [document.json | random | short] [repetitions]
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

#include "de/number.hpp"
#include "ser/float_format.hpp"
#include "../tests/cpp/reference_float.hpp"

namespace {

struct Token {
  const char* begin;
  const char* end;
};

using tarvix::de::is_digit;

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

// The decoder's reading of a float token: its number scan, then its conversion (the fast path,
// with from_chars behind it). Failures cannot happen on the tokens of a valid document.
tarvix::de::NumberToken scan(const Token& token) {
  tarvix::de::InputCursor cursor{reinterpret_cast<const uint8_t*>(token.begin),
                                 reinterpret_cast<const uint8_t*>(token.end)};
  tarvix::de::NumberToken number;
  static tarvix::de::DecodeError error;
  tarvix::de::scan_number(cursor, number, error);
  return number;
}

double read_decoder(const Token& token) {
  static tarvix::de::DecodeError error;
  double value = 0;
  tarvix::de::convert_float(scan(token), value, error);
  return value;
}

double read_from_chars(const Token& token) {
  double value;
  std::from_chars(token.begin, token.end, value);
  return value;
}

// The fast conversion alone, as the decoder calls it; false when it refuses the token.
bool convert_fast(const tarvix::de::NumberToken& number, double& value) {
  return number.digit_count <= 19 &&
         tarvix::de::fast_float_from_decimal(number.significand, number.exponent10, number.negative, value);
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
  std::vector<tarvix::de::NumberToken> numbers;
  size_t fast_refused = 0;
  for (const Token& token : tokens) {
    values.push_back(read_from_chars(token));
    numbers.push_back(scan(token));
    double value;
    if (!convert_fast(numbers.back(), value)) ++fast_refused;
    if (bits_of(read_decoder(token)) != bits_of(values.back())) {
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
  const double format_reference = nanoseconds_per_item(values, repetitions, [&](double value) {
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
  const double from_chars_only = nanoseconds_per_item(tokens, repetitions, [](const Token& token) {
    return bits_of(read_from_chars(token));
  });
  const double read_new = nanoseconds_per_item(tokens, repetitions, [](const Token& token) {
    return bits_of(read_decoder(token));
  });
  const double convert_only = nanoseconds_per_item(numbers, repetitions, [](const tarvix::de::NumberToken& number) {
    double value = 0;
    convert_fast(number, value);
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
  row("format: to_chars digits + layout (reference)", format_reference, 0);
  row("format: format_shortest (digits + layout)", format_new, format_reference);
  row("  std::to_chars scientific alone", to_chars_only, 0);
  row("  shortest_decimal alone", digits_only, 0);
  row("read: std::from_chars (reference)", from_chars_only, 0);
  row("read: scan_number + convert_float", read_new, from_chars_only);
  row("  fast_float_from_decimal alone", convert_only, 0);
  return 0;
}
