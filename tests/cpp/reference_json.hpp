// The JSON text of one ASCII character, taken one at a time: the reference the encoder's string
// writers are compared with.
#pragma once

#include <cstdint>
#include <string>

namespace tarvix::test {

// Appends the JSON form of `c` (below 0x80) to `json`: a quote and a backslash after a backslash,
// a control character as \u00XX, any other as it is.
inline void append_escaped_ascii(std::string& json, uint32_t c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\') {
    json += '\\';
    json += static_cast<char>(c);
  } else if (c < 0x20) {
    json += "\\u00";
    json += kHex[c >> 4];
    json += kHex[c & 0xF];
  } else {
    json += static_cast<char>(c);
  }
}

}  // namespace tarvix::test
