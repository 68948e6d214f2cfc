/*
 * Runs the document validator over literal JSON texts and checks its verdict and, on failure, the
 * error kind and the byte position. Each text goes through one helper that copies it to the heap,
 * calls the validator and flattens the error into a plain value. The failure tables mostly feed a
 * second helper that compares kind and position; the keyword and UTF-8 tests read the flattened
 * value directly, since they check details that helper ignores. Positions are offsets from the
 * start of the whole text, and the tables pin down, case by case, whether they name the offending
 * byte or the one after it.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "de/decoder.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::DecodeError;
using tarvix::de::DecodeErrorKind;
using Kind = DecodeErrorKind;

struct Outcome {
  bool valid;
  Kind kind;
  uint64_t position;
  std::string keyword;
  size_t utf8_index = 0;
  size_t utf8_length = 0;
};

// Prints kind and position only, so a mismatch in the keyword or UTF-8 fields does not show here.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (outcome.valid) return out << "valid";
  return out << "kind " << static_cast<int>(outcome.kind) << " at " << outcome.position;
}

Outcome validate(const std::string& text) {
  DecodeError error;
  uint64_t position = 0;
  // A heap copy of exactly the text's size, so reading past it would trip a sanitizer.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.shrink_to_fit();
  const bool valid = tarvix::de::validate_document(bytes.data(), bytes.size(), error, position);
  // A null keyword becomes an empty string, because building a std::string from a null pointer is
  // undefined.
  Outcome outcome{valid, error.kind, position, error.keyword ? error.keyword : "", error.utf8.index, error.utf8.length};
  return outcome;
}

// The reported line is the one in this helper, the same for every case, so the message quotes the
// text to tell which case failed.
void check_invalid(const std::string& text, Kind kind, uint64_t position) {
  const Outcome outcome = validate(text);
  if (outcome.valid || outcome.kind != kind || outcome.position != position) {
    unit::report(__FILE__, __LINE__,
                 "'" + text + "': got " + unit::show(outcome) + ", expected kind " +
                     std::to_string(static_cast<int>(kind)) + " at " + std::to_string(position));
  }
}

}  // namespace

TEST(validator_accepts_documents) {
  // Limits worth keeping: duplicate keys pass, integers may have any of these lengths, and a
  // number too small for a double (1e-400) is accepted although one too large is refused.
  const char* valid[] = {
      "{}", "[]", " 1 ", "\"x\"", "null", "true", "false", "-0.5e-3", "0", "-0", "1E5", "1e+5",
      "[[]]", " {\"a\": [1, {\"b\": null}]} ", "{\"a\":1,\"a\":2}", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u00E9\\ud83d\\ude00\\u0000\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\x7f \"",
      "123456789012345678901234567890123456789012345678901234567890", "1e-400", "-1e-400",
      "1.7976931348623157e308", "\t\n\r [1,2,3]\r\n",
  };
  for (const char* text : valid) {
    if (!validate(text).valid) unit::report(__FILE__, __LINE__, std::string("refused: ") + text);
  }
}

// A wrong byte where a comma or closing bracket was due is reported one past itself: in "[1 2]"
// the 2 is at offset 3 and the position is 4. A wrong byte where a value was due is reported at
// itself, as in "[1,]".
TEST(validator_structure_failures) {
  check_invalid("", Kind::UnexpectedEof, 0);
  check_invalid("   ", Kind::UnexpectedEof, 3);
  check_invalid("1 2", Kind::ExpectedEof, 2);
  check_invalid(" 1 2", Kind::ExpectedEof, 3);
  check_invalid("nullx", Kind::ExpectedEof, 4);
  check_invalid("[nullx]", Kind::ExpectedListItem, 6);
  check_invalid("True", Kind::ExpectedValue, 0);
  check_invalid("]", Kind::ExpectedValue, 0);
  check_invalid("[1,]", Kind::ExpectedValue, 3);
  check_invalid("[1 2]", Kind::ExpectedListItem, 4);
  check_invalid("[", Kind::UnexpectedEof, 1);
  check_invalid("[1", Kind::UnexpectedEof, 2);
  check_invalid("[1,", Kind::UnexpectedEof, 3);
  check_invalid("{\"a\":1,}", Kind::ExpectedMapItem, 7);
  check_invalid("{\"a\" 1}", Kind::ExpectedMapItem, 5);
  // Text ending after a key, or after a comma in an object, gives ExpectedMapItem rather than
  // UnexpectedEof; the array counterpart "[1," gives UnexpectedEof.
  check_invalid("{\"a\"", Kind::ExpectedMapItem, 4);
  check_invalid("{,", Kind::ExpectedMapItem, 2);
  check_invalid("{1:2}", Kind::ExpectedMapItem, 2);
  check_invalid("{\"a\":1 \"b\":2}", Kind::ExpectedMapItem, 8);
  check_invalid("{\"a\":1, 2:3}", Kind::ExpectedMapItem, 8);
  check_invalid("{\"a\":1,", Kind::ExpectedMapItem, 7);
  check_invalid("{", Kind::UnexpectedEof, 1);
  check_invalid("{\"a\":", Kind::UnexpectedEof, 5);
  check_invalid("{\"a\":1", Kind::UnexpectedEof, 6);
  check_invalid("+1", Kind::ExpectedValue, 0);
  check_invalid(".5", Kind::ExpectedValue, 0);
  check_invalid("\xef\xbb\xbf{}", Kind::ExpectedValue, 0);
  // Form feed is not JSON whitespace. The literal is split because a hex escape would otherwise
  // swallow the 1.
  check_invalid("\x0c" "1", Kind::ExpectedValue, 0);
}

// The position is one past the keyword's first letter wherever the mismatch lies: "nul" and "nUll"
// both give 1, and "[tru]" gives 2.
TEST(validator_keyword_failures_carry_the_keyword) {
  const struct {
    const char* text;
    uint64_t position;
    const char* keyword;
  } cases[] = {{"nul", 1, "null"}, {"[tru]", 2, "true"}, {"fals", 1, "false"}, {"nUll", 1, "null"}};
  for (const auto& test : cases) {
    const Outcome outcome = validate(test.text);
    CHECK(!outcome.valid);
    CHECK_EQ(static_cast<int>(outcome.kind), static_cast<int>(Kind::ExpectedKeyword));
    CHECK_EQ(outcome.position, test.position);
    CHECK_EQ(outcome.keyword, std::string(test.keyword));
  }
}

TEST(validator_number_failures) {
  check_invalid("-", Kind::UnexpectedEof, 1);
  check_invalid("-a", Kind::ExpectedDecimalDigit, 2);
  check_invalid("--1", Kind::ExpectedDecimalDigit, 2);
  check_invalid("-Infinity", Kind::ExpectedDecimalDigit, 2);
  check_invalid("1.", Kind::UnexpectedEof, 2);
  check_invalid("1.e5", Kind::ExpectedDecimalDigit, 3);
  check_invalid("1e", Kind::UnexpectedEof, 2);
  check_invalid("1e+", Kind::UnexpectedEof, 3);
  check_invalid("1e+x", Kind::ExpectedDecimalDigit, 4);
  // A leading zero completes the number, so the next digit counts as trailing data, not as a bad
  // number.
  check_invalid("01", Kind::ExpectedEof, 1);
  check_invalid("1e400", Kind::InvalidNumber, 5);
  check_invalid("-1e400", Kind::InvalidNumber, 6);
  check_invalid("[1.7976931348623159e308]", Kind::InvalidNumber, 23);
  // Range is judged on the whole value: 1e-31 times 1e340 is 1e309, beyond the largest double. The
  // position is the number's end.
  check_invalid("0.0000000000000000000000000000001e340", Kind::InvalidNumber, 37);
}

TEST(validator_string_failures) {
  // B is the backslash's offset; the string starts at offset 0, so B = 1 + its content index.
  check_invalid("\"abc", Kind::UnexpectedEof, 4);
  check_invalid("\"abc\\", Kind::UnexpectedEof, 5);
  check_invalid("\"\\x41\"", Kind::InvalidEscape, 3);              // B + 2
  check_invalid("\"\\u12\"", Kind::UnexpectedEof, 3);              // fewer than four bytes: B + 2
  check_invalid("\"\\u12", Kind::UnexpectedEof, 3);
  // The four bytes after the u are A, B, C and 0xC3, the first half of a two-byte character, so
  // the UTF-8 error comes before any hex check.
  check_invalid("\"\\uABC\xc3\xa9\"", Kind::InvalidUtf8, 3);        // the window cuts a character
  check_invalid("\"\\u12G4\"", Kind::InvalidEscape, 7);            // B + 6
  check_invalid("\"\\ude00\"", Kind::InvalidEscape, 7);            // lone low surrogate
  check_invalid("\"\\ud83d\"", Kind::InvalidEscape, 7);            // high surrogate, then the quote
  check_invalid("\"\\ud83d", Kind::InvalidEscape, 7);
  check_invalid("\"\\ud83d\\n\"", Kind::InvalidEscape, 7);
  check_invalid("\"\\ud83d\\u00", Kind::UnexpectedEof, 9);         // B + 8
  check_invalid("\"\\ud83d\\u000\xc3\xa9\"", Kind::InvalidUtf8, 9);
  check_invalid("\"\\ud83d\\u00\xc3\xa9\"", Kind::InvalidEscape, 13);  // a whole character: not hex
  check_invalid("\"\\ud83d\\u0041\"", Kind::InvalidEscape, 13);    // B + 12
  check_invalid("\"\\ud83d\\uzzzz\"", Kind::InvalidEscape, 13);
  check_invalid("\"ab\x1f" "c\"", Kind::UnescapedControl, 3);      // at the control byte
  check_invalid("\"\\nb\x1f" "c\"", Kind::UnescapedControl, 5);    // one past it after an escape
  check_invalid("\"\t\"", Kind::UnescapedControl, 1);
  check_invalid("\"0123456789abcdef0123456789\x01\"", Kind::UnescapedControl, 27);
  check_invalid("[\"" + std::string(5000, 'x'), Kind::UnexpectedEof, 5002);
}

// The position is just past the closing quote, while index and length locate the bad sequence
// within the string's content. A length of 0 means the content ends inside a sequence. In the
// fourth case the escape \n unescapes to one byte, so 0xC0 has index 1.
TEST(validator_utf8_failures_report_index_and_length) {
  const struct {
    const char* text;
    uint64_t position;
    size_t index;
    size_t length;
  } cases[] = {
      {"\"\xff\"", 3, 0, 1},
      {"\"\xe2\x82\"", 4, 0, 0},
      {"\"ab\xc3\"", 5, 2, 0},
      {"\"\\n\xc0\xaf\"", 6, 1, 1},  // index counts the unescaped content
      {"{\"k\xed\xa0\x80\":1}", 7, 1, 1},
  };
  for (const auto& test : cases) {
    const Outcome outcome = validate(test.text);
    CHECK(!outcome.valid);
    CHECK_EQ(static_cast<int>(outcome.kind), static_cast<int>(Kind::Utf8Validation));
    CHECK_EQ(outcome.position, test.position);
    CHECK_EQ(outcome.utf8_index, test.index);
    CHECK_EQ(outcome.utf8_length, test.length);
  }
}

// A validator that recursed once per level would likely overflow the stack at a million levels.
TEST(validator_deep_nesting_uses_no_machine_stack) {
  const size_t depth = 1'000'000;
  std::string text(depth, '[');
  text.append(depth, ']');
  CHECK(validate(text).valid);
  std::string objects;
  for (size_t i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(100000, '}');
  CHECK(validate(objects).valid);
  // Dropping one bracket leaves the outermost array open, so the failure falls at the text's end,
  // offset 1,999,999.
  text.pop_back();
  check_invalid(text, Kind::UnexpectedEof, 2 * depth - 1);
}
