// The read position of the decoder and the validator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvix::de {

// The next unread byte and the end of the input; the bytes left are `end - next`. A failure is
// reported at offset `input length - left()`.
struct InputCursor {
  const uint8_t* next;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - next); }
  bool at_end() const { return next == end; }
};

// Exactly space, tab, line feed and carriage return: one comparison and one bit test.
inline constexpr bool is_whitespace(uint8_t byte) {
  return byte <= 0x20 && ((uint64_t{0x100002600} >> byte) & 1) != 0;
}

inline void skip_whitespace(InputCursor& cursor) {
  while (cursor.next != cursor.end && is_whitespace(*cursor.next)) ++cursor.next;
}

inline constexpr bool is_digit(uint8_t byte) { return static_cast<uint8_t>(byte - '0') < 10; }

}  // namespace tarvix::de
