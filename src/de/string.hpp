// Reading one JSON string, from the byte after its opening quote to its closing quote.
//
// One state machine serves two entry points: `decode_string` makes a `str`, `validate_string`
// only checks. They differ in their sink, which receives the finished content either as a range
// of the input (no escape met) or as the scratch buffer that escapes were resolved into.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "de/cursor.hpp"
#include "de/error.hpp"
#include "de/str_hash.hpp"
#include "de/utf8.hpp"
#include "module/memory.hpp"
#include "simd/text_scan.hpp"

namespace tarvix::de {

namespace detail {

inline constexpr int8_t kHexValue[256] = {
#define H(c) (c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1)
#define ROW(r) H(r + 0), H(r + 1), H(r + 2), H(r + 3), H(r + 4), H(r + 5), H(r + 6), H(r + 7), \
               H(r + 8), H(r + 9), H(r + 10), H(r + 11), H(r + 12), H(r + 13), H(r + 14), H(r + 15)
    ROW(0),   ROW(16),  ROW(32),  ROW(48),  ROW(64),  ROW(80),  ROW(96),  ROW(112),
    ROW(128), ROW(144), ROW(160), ROW(176), ROW(192), ROW(208), ROW(224), ROW(240),
#undef ROW
#undef H
};

// The value of four hexadecimal digits, or -1 when one of them is not a hexadecimal digit.
inline int32_t hex4(const uint8_t* digits) {
  const int32_t a = kHexValue[digits[0]], b = kHexValue[digits[1]], c = kHexValue[digits[2]],
                d = kHexValue[digits[3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// A four-byte window after `\u`, taken by itself, must be well-formed UTF-8 before its digits
// are read; a window of ASCII bytes always is.
inline bool window_is_utf8(const uint8_t* window) {
  if (((window[0] | window[1] | window[2] | window[3]) & 0x80) == 0) return true;
  return is_well_formed_utf8(window, 4);
}

inline bool append_code_point(ByteBuffer& out, uint32_t code_point) {
  if (!out.reserve(4)) return false;
  if (code_point < 0x80) {
    out.push_reserved(static_cast<uint8_t>(code_point));
  } else if (code_point < 0x800) {
    out.push_reserved(static_cast<uint8_t>(0xC0 | (code_point >> 6)));
    out.push_reserved(static_cast<uint8_t>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_reserved(static_cast<uint8_t>(0xE0 | (code_point >> 12)));
    out.push_reserved(static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_reserved(static_cast<uint8_t>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_reserved(static_cast<uint8_t>(0xF0 | (code_point >> 18)));
    out.push_reserved(static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_reserved(static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_reserved(static_cast<uint8_t>(0x80 | (code_point & 0x3F)));
  }
  return true;
}

// Decodes the `\u` escape whose backslash is at B; `at` enters at B + 2 (past the `u`). On
// success `at` is past the escape (B + 6, or B + 12 for a surrogate pair); on failure it is the
// position the failure is reported at.
inline bool decode_unicode_escape(const uint8_t*& at, const uint8_t* end, ByteBuffer& out,
                                  DecodeError& error) {
  if (end - at < 4) return fail(error, DecodeErrorKind::UnexpectedEof);
  if (!window_is_utf8(at)) return fail(error, DecodeErrorKind::InvalidUtf8);
  const int32_t unit = hex4(at);
  at += 4;
  if (unit < 0) return fail(error, DecodeErrorKind::InvalidEscape);
  uint32_t code_point = static_cast<uint32_t>(unit);
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    if (code_point >= 0xDC00) return fail(error, DecodeErrorKind::InvalidEscape);
    if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return fail(error, DecodeErrorKind::InvalidEscape);
    at += 2;
    if (end - at < 4) return fail(error, DecodeErrorKind::UnexpectedEof);
    if (!window_is_utf8(at)) return fail(error, DecodeErrorKind::InvalidUtf8);
    const int32_t low = hex4(at);
    at += 4;
    if (low < 0xDC00 || low > 0xDFFF) return fail(error, DecodeErrorKind::InvalidEscape);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
  }
  if (!append_code_point(out, code_point)) return fail_out_of_memory(error);
  return true;
}

// The byte each one-letter escape stands for, by its letter; zero for every other letter (`u`
// included, which is decoded apart).
inline constexpr auto kEscapedByte = [] {
  std::array<uint8_t, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = 0x08;
  table['f'] = 0x0C;
  table['n'] = 0x0A;
  table['r'] = 0x0D;
  table['t'] = 0x09;
  return table;
}();

// Decodes the escape whose backslash is at B into `out`, which has room for its (at most four)
// bytes; `at` enters at B + 1 and leaves as for `decode_unicode_escape`.
inline bool decode_escape(const uint8_t*& at, const uint8_t* end, ByteBuffer& out, DecodeError& error) {
  if (at == end) return fail(error, DecodeErrorKind::UnexpectedEof);
  const uint8_t letter = *at++;
  if (const uint8_t byte = kEscapedByte[letter]) {
    out.push_reserved(byte);
    return true;
  }
  if (letter == 'u') return decode_unicode_escape(at, end, out, error);
  return fail(error, DecodeErrorKind::InvalidEscape);
}

// Copies the run of plain bytes at `at` into `scratch` a block at a time, each block stored whole
// into room reserved for it (with room left for the escape that may end the run) and kept up to
// its first stop byte; returns the run's end (its stop byte, or the end of the input), or null
// when memory runs out.
inline const uint8_t* copy_plain_run(const uint8_t* at, const uint8_t* end, ByteBuffer& scratch) {
  using Kernel = simd::text::NativeKernel;
  for (;;) {
    if (!scratch.reserve(Kernel::kBlock + 4)) return nullptr;
    const size_t left = static_cast<size_t>(end - at);
    // A padded block always stops, at the end of the input at the latest.
    const typename Kernel::Block block =
        left >= Kernel::kBlock ? Kernel::load(at) : simd::text::load_padded<Kernel>(at, left);
    Kernel::template store_units<uint8_t>(scratch.spare(), block);
    const uint64_t stops = Kernel::stop_lanes(block);
    if (stops == 0) {
      scratch.commit(Kernel::kBlock);
      at += Kernel::kBlock;
      continue;
    }
    const size_t stop = simd::text::first_lane<Kernel>(stops);
    scratch.commit(stop);
    return at + stop;
  }
}

inline constexpr size_t kScratchPadding = simd::text::NativeKernel::kBlock;

// From the first backslash (at the cursor) to the closing quote, resolving escapes into the
// sink's scratch buffer after the `plain_length` content bytes before it. The census of the
// content is taken once it is complete: counting it run by run as the runs are copied costs
// more, the runs between escapes being short.
template <class Sink>
[[gnu::noinline]] bool scan_escaped_string(InputCursor& cursor, const uint8_t* content, size_t plain_length,
                                           Sink& sink, DecodeError& error) {
  ByteBuffer& scratch = sink.scratch();
  scratch.clear();
  const uint8_t* at = cursor.next;
  const uint8_t* const end = cursor.end;
  if (!scratch.reserve(plain_length + 4)) return fail_out_of_memory(error);
  scratch.append_reserved(content, plain_length);
  for (;;) {
    if (at == end) {
      cursor.next = end;
      return fail(error, DecodeErrorKind::UnexpectedEof);
    }
    const uint8_t byte = *at++;
    if (byte == '"') {
      cursor.next = at;
      // The content is followed by a block of zero bytes: the census and the transcoder read
      // whole blocks to its end, and the zeros count for nothing.
      if (!scratch.reserve(kScratchPadding)) return fail_out_of_memory(error);
      std::memset(scratch.spare(), 0, kScratchPadding);
      return sink.finish_scratch(scratch, simd::take_census<true>(scratch.data(), scratch.length()), error);
    }
    if (byte < 0x20) {
      // Unlike the plain path, the control byte has been consumed.
      cursor.next = at;
      return fail(error, DecodeErrorKind::UnescapedControl);
    }
    if (!decode_escape(at, end, scratch, error)) {
      cursor.next = at;
      return false;
    }
    const uint8_t* const run_end = copy_plain_run(at, end, scratch);
    if (run_end == nullptr) {
      cursor.next = at;
      return fail_out_of_memory(error);
    }
    at = run_end;
  }
}

}  // namespace detail

// The shared state machine; the cursor enters just past the opening quote and leaves just past
// the closing quote, or at the position a failure is reported at.
template <class Sink>
[[gnu::always_inline]] inline bool scan_string(InputCursor& cursor, Sink& sink, DecodeError& error) {
  const uint8_t* const content = cursor.next;
  const uint8_t* const end = cursor.end;
  const simd::TextScan scan = simd::scan_text(content, cursor.left());
  const uint8_t* const at = content + scan.plain;
  cursor.next = at;
  if (at == end) return fail(error, DecodeErrorKind::UnexpectedEof);
  if (*at == '"') {
    cursor.next = at + 1;
    return sink.finish_plain(content, scan, static_cast<size_t>(end - content), error);
  }
  if (*at == '\\') return detail::scan_escaped_string(cursor, content, scan.plain, sink, error);
  // A control byte, reported where it stands.
  return fail(error, DecodeErrorKind::UnescapedControl);
}

// A new `str` of non-ASCII UTF-8 text, made as the interpreter's decoder makes it: at the width
// of its largest code point, its shape read from the census, then the code points written
// straight into the string's storage while the UTF-8 is checked. `readable` bytes from `bytes` on
// may be read. Null with nothing raised where the interpreter must make it instead: text that is
// not well-formed (its decoder raises the UnicodeDecodeError) and the one-character strings it
// keeps as singletons; null with MemoryError raised when the string cannot be made.
inline PyObject* new_string_from_utf8(const uint8_t* bytes, const simd::TextScan& census, size_t readable) {
  const Utf8Shape shape = utf8_shape(census);
  if (shape.code_points == 1 && shape.max_char <= 0xFF) return nullptr;
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points), shape.max_char);
  if (text == nullptr) return nullptr;
  void* storage = PyUnicode_DATA(text);
  const size_t length = census.plain;
  bool well_formed;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      well_formed = transcode_utf8(bytes, length, readable, static_cast<Py_UCS1*>(storage), shape.code_points);
      break;
    case PyUnicode_2BYTE_KIND:
      well_formed = transcode_utf8(bytes, length, readable, static_cast<Py_UCS2*>(storage), shape.code_points);
      break;
    default:
      well_formed = transcode_utf8(bytes, length, readable, static_cast<Py_UCS4*>(storage), shape.code_points);
      break;
  }
  if (well_formed) return text;
  Py_DECREF(text);
  return nullptr;
}

// Makes the `str`. Ill-formed UTF-8 is left to the interpreter, which raises its own
// UnicodeDecodeError. An object key made here (not one of the interpreter's singletons) gets its
// hash as well, which its dict is about to ask for.
template <bool kObjectKey>
struct StringMaker {
  // Escaped strings are resolved into one buffer for the whole document, which keeps its memory
  // between strings up to this size.
  static constexpr size_t kKeptScratch = 64 * 1024;

  ByteBuffer& scratch_buffer;
  PyObject* result = nullptr;

  ByteBuffer& scratch() { return scratch_buffer; }

  // The text is `census.plain` bytes at `bytes`, of which `readable` may be read.
  bool finish(const uint8_t* bytes, const simd::TextScan& census, size_t readable, DecodeError& error) {
    const size_t length = census.plain;
    if (length > 1) {
      // ASCII text is its own one-byte-per-character form: the string is made and filled directly,
      // as the interpreter's decoder would make it.
      if (census.largest < 0x80) {
        result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (result == nullptr) return fail_pending(error);
        copy_bytes(static_cast<uint8_t*>(PyUnicode_DATA(result)), bytes, length);
        if constexpr (kObjectKey) cache_str_hash(result, bytes, length);
        return true;
      }
      result = new_string_from_utf8(bytes, census, readable);
      if (result != nullptr) {
        if constexpr (kObjectKey) {
          cache_str_hash(result, static_cast<const uint8_t*>(PyUnicode_DATA(result)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(result)) * PyUnicode_KIND(result));
        }
        return true;
      }
      if (PyErr_Occurred()) return fail_pending(error);
    }
    // The interpreter's one-character and empty singletons, and its UnicodeDecodeError.
    result = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length));
    if (result == nullptr) return fail_pending(error);
    return true;
  }
  bool finish_plain(const uint8_t* bytes, const simd::TextScan& census, size_t readable, DecodeError& error) {
    return finish(bytes, census, readable, error);
  }
  bool finish_scratch(ByteBuffer& scratch, const simd::TextScan& census, DecodeError& error) {
    const bool made = finish(scratch.data(), census, census.plain + detail::kScratchPadding, error);
    if (scratch.capacity() > kKeptScratch) scratch = ByteBuffer();
    return made;
  }
};

// Checks the content's UTF-8 (ASCII content needs no check) and keeps the failing content for
// the error report.
struct StringChecker {
  ByteBuffer scratch_buffer;

  ByteBuffer& scratch() { return scratch_buffer; }
  bool finish_plain(const uint8_t* bytes, const simd::TextScan& census, size_t, DecodeError& error) {
    if (census.largest < 0x80) return true;
    const auto failure = find_invalid_utf8(bytes, census.plain);
    if (!failure) return true;
    error.utf8 = *failure;
    error.content = bytes;
    error.content_length = census.plain;
    return fail(error, DecodeErrorKind::Utf8Validation);
  }
  bool finish_scratch(ByteBuffer& scratch, const simd::TextScan& census, DecodeError& error) {
    if (!finish_plain(scratch.data(), census, census.plain, error)) {
      error.owned_content = std::move(scratch);
      error.content = error.owned_content.data();
      return false;
    }
    return true;
  }
};

// A new `str` for the string at the cursor, or null with the failure in `error`. `scratch` is
// the document's buffer for escaped strings.
inline PyObject* decode_string(InputCursor& cursor, ByteBuffer& scratch, DecodeError& error) {
  StringMaker<false> maker{scratch};
  scan_string(cursor, maker, error);
  return maker.result;
}

// The same for an object key, made with its hash.
inline PyObject* decode_key(InputCursor& cursor, ByteBuffer& scratch, DecodeError& error) {
  StringMaker<true> maker{scratch};
  scan_string(cursor, maker, error);
  return maker.result;
}

inline bool validate_string(InputCursor& cursor, DecodeError& error) {
  StringChecker checker;
  return scan_string(cursor, checker, error);
}

}  // namespace tarvix::de
