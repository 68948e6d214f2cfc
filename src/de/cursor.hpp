// The read position of the decoder and the validator.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tarvix::de
