// Writing a `str` as a JSON string: UTF-8 passed through, and only the quote, the backslash and
// the control bytes escaped (control bytes always as \u00XX with lower-case hex digits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ser/output_buffer.hpp"
#include "simd/byte_scanner.hpp"

namespace tarvix::ser {

namespace detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// From the first byte that needs an escape to the end: each escape, then the run of plain bytes
// after it copied whole.
[[gnu::noinline]] inline bool write_escaped_tail(OutputBuffer& out, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length;) {
    const uint8_t byte = bytes[i++];
    if (byte == '"' || byte == '\\') {
      if (!out.reserve(2)) return false;
      out.push_reserved('\\');
      out.push_reserved(byte);
    } else {
      if (!out.reserve(6)) return false;
      const uint8_t escape[6] = {'\\', 'u', '0', '0', static_cast<uint8_t>(kHexDigits[byte >> 4]),
                                 static_cast<uint8_t>(kHexDigits[byte & 0xF])};
      out.append_reserved(escape, 6);
    }
    if (!out.reserve(length - i)) return false;
    const size_t plain = simd::copy_plain_run(out.tail(), bytes + i, length - i);
    out.commit(plain);
    i += plain;
  }
  return true;
}

}  // namespace detail

// Returns false only when memory runs out.
[[gnu::always_inline]] inline bool write_json_string(OutputBuffer& out, const uint8_t* bytes, size_t length) {
  if (length > SIZE_MAX - 2 || !out.reserve(length + 2)) return false;
  out.push_reserved('"');
  if (length <= 16 && simd::short_range_is_plain(bytes, length)) {
    out.append_reserved(bytes, length);
    out.push_reserved('"');
    return true;
  }
  const size_t plain = simd::copy_plain_run(out.tail(), bytes, length);
  out.commit(plain);
  if (plain != length) {
    if (!detail::write_escaped_tail(out, bytes + plain, length - plain)) return false;
    return out.push_byte('"');
  }
  // Room for the closing quote was reserved with the string.
  out.push_reserved('"');
  return true;
}

// A dict key of at most kShortKeyLength bytes with nothing to escape, written with the comma
// before it (unless it is the first) and the colon after it into kShortKeyRoom bytes that the
// caller reserved: most keys are short, and the general string path spends more on its checks
// than on their bytes. Returns false, having written nothing, for a key that needs that path.
inline constexpr size_t kShortKeyLength = 16;
inline constexpr size_t kShortKeyRoom = kShortKeyLength + 4;

[[gnu::always_inline]] inline bool write_short_key_reserved(OutputBuffer& out, const uint8_t* bytes, size_t length,
                                                            bool comma) {
  if (length > kShortKeyLength || !simd::short_range_is_plain(bytes, length)) return false;
  if (comma) out.push_reserved(',');
  out.push_reserved('"');
  out.append_reserved(bytes, length);
  out.push_reserved('"');
  out.push_reserved(':');
  return true;
}

}  // namespace tarvix::ser
