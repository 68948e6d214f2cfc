// The read position of the decoder and the validator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "de/error.hpp"
#include "simd/whitespace.hpp"

namespace tarvix::de {

// The next unread byte and the end of the input; the bytes left are `end - next`. A failure is
// reported at offset `input length - left()`.
struct InputCursor {
  const uint8_t* next;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - next); }
  bool at_end() const { return next == end; }
};

// Whitespace is exactly space, tab, line feed and carriage return, everywhere in the grammar.
[[gnu::always_inline]] inline void skip_whitespace(InputCursor& cursor) {
  cursor.next = simd::skip_whitespace(cursor.next, cursor.end);
}

inline constexpr bool is_digit(uint8_t byte) { return static_cast<uint8_t>(byte - '0') < 10; }

// Moves past `null`, `true` or `false`, the cursor at its first byte; `rest` is the keyword
// without that byte. A mismatch is reported one past the first byte.
inline bool take_keyword(InputCursor& cursor, const char* rest, size_t rest_length,
                         const char* name, DecodeError& error) {
  ++cursor.next;
  if (cursor.left() >= rest_length && std::memcmp(cursor.next, rest, rest_length) == 0) {
    cursor.next += rest_length;
    return true;
  }
  error.keyword = name;
  return fail(error, DecodeErrorKind::ExpectedKeyword);
}

// After an object key: whitespace, the colon, and the whitespace after it.
[[gnu::always_inline]] inline bool take_colon(InputCursor& cursor, DecodeError& error) {
  skip_whitespace(cursor);
  if (cursor.at_end() || *cursor.next != ':') return fail(error, DecodeErrorKind::ExpectedMapItem);
  ++cursor.next;
  skip_whitespace(cursor);
  return true;
}

}  // namespace tarvix::de
