// Writing a `str` as a JSON string straight from its own storage: one, two or four bytes a
// character, made into UTF-8 here, with the quote, the backslash and the control characters
// escaped as write_json_string escapes them. The string is only read: the interpreter's cached
// UTF-8 form, which asking for it would add to the string for as long as it lives, is never made.
#pragma once

#include <Python.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "ser/output_buffer.hpp"
#include "ser/string.hpp"
#include "simd/byte_scanner.hpp"
#include "simd/text_kernel.hpp"

namespace tarvix::ser {

// Written; or the string holds a surrogate (which has no UTF-8 form), with what was written of it
// left past the point the caller noted; or want of memory.
enum class TextWrite : uint8_t { Written, Surrogate, OutOfMemory };

namespace text_detail {

// For each one-byte character: its UTF-8 bytes in the low two bytes (first byte lowest) and their
// count above them; zero for the characters that must be escaped.
inline constexpr auto kLatin1 = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t c = 0; c < 256; ++c) {
    if (c < 0x80) {
      table[c] = simd::is_stop_byte(static_cast<uint8_t>(c)) ? 0 : (c | (1u << 16));
    } else {
      table[c] = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8) | (2u << 16);
    }
  }
  return table;
}();

// Whether eight ASCII characters of one byte need no escape.
[[gnu::always_inline]] inline bool plain_ascii_word(uint64_t word) {
  return ((word & simd::swar::kHighs) | simd::swar::stop_lanes(word)) == 0;
}

// Stores the four bytes of `bytes`, the lowest first.
[[gnu::always_inline]] inline void store_le32(uint8_t* at, uint32_t bytes) {
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  std::memcpy(at, &bytes, 4);
}

// Blocks of characters that all take the same number of UTF-8 bytes, made in vector lanes: four
// characters of four bytes, or eight of three (from two bytes of storage). Generic vectors, which
// the compiler makes SSE2 or Advanced SIMD code of; the lanes hold the bytes lowest first, as the
// little-endian CPUs the module is built for load and store them.
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));
using U64x2 = uint64_t __attribute__((vector_size(16)));
inline constexpr bool kVectorText = std::endian::native == std::endian::little;

template <class Mask>
[[gnu::always_inline]] inline bool all_lanes(Mask mask) {
  const auto words = reinterpret_cast<U64x2>(mask);
  return (words[0] & words[1]) == ~uint64_t{0};
}

// The low and the high four 16-bit lanes, each widened to 32 bits.
[[gnu::always_inline]] inline U32x4 widen_low(U16x8 c) {
#if defined(__SSE2__)
  return reinterpret_cast<U32x4>(_mm_unpacklo_epi16(reinterpret_cast<__m128i>(c), _mm_setzero_si128()));
#elif defined(__ARM_NEON)
  return reinterpret_cast<U32x4>(vmovl_u16(vget_low_u16(reinterpret_cast<uint16x8_t>(c))));
#else
  return U32x4{c[0], c[1], c[2], c[3]};
#endif
}
[[gnu::always_inline]] inline U32x4 widen_high(U16x8 c) {
#if defined(__SSE2__)
  return reinterpret_cast<U32x4>(_mm_unpackhi_epi16(reinterpret_cast<__m128i>(c), _mm_setzero_si128()));
#elif defined(__ARM_NEON)
  return reinterpret_cast<U32x4>(vmovl_high_u16(reinterpret_cast<uint16x8_t>(c)));
#else
  return U32x4{c[4], c[5], c[6], c[7]};
#endif
}

// UTF-8 of a character from U+10000 (four bytes) in each 32-bit lane.
[[gnu::always_inline]] inline U32x4 four_byte_sequences(U32x4 c) {
  return 0x808080F0u | (c >> 18) | ((c >> 4) & 0x3F00u) | ((c << 10) & 0x3F0000u) | ((c & 0x3Fu) << 24);
}

// UTF-8 of a character from U+0800 to U+FFFF (three bytes, the fourth zero) in each 32-bit lane.
[[gnu::always_inline]] inline U32x4 three_byte_sequences(U32x4 c) {
  return 0x8080E0u | (c >> 12) | ((c << 2) & 0x3F00u) | ((c & 0x3Fu) << 16);
}

// Four characters of four bytes at `p`, whose UTF-8 takes four bytes each: written, or false.
[[gnu::always_inline]] inline bool put_four_byte_block(uint8_t*& at, const Py_UCS4* p) {
  U32x4 c;
  std::memcpy(&c, p, sizeof c);
  if (!all_lanes(c > 0xFFFFu)) return false;
  const U32x4 bytes = four_byte_sequences(c);
  std::memcpy(at, &bytes, sizeof bytes);
  at += 16;
  return true;
}

// Eight characters of two bytes at `p` whose UTF-8 takes three bytes each (no surrogate among
// them): written, each as four bytes whose last the next overwrites, or false.
[[gnu::always_inline]] inline bool put_three_byte_block(uint8_t*& at, const Py_UCS2* p) {
  U16x8 c;
  std::memcpy(&c, p, sizeof c);
  if (!all_lanes(((c - 0x800) < 0xD000) | ((c - 0xE000) < 0x2000))) return false;
  const U32x4 low = three_byte_sequences(widen_low(c));
  const U32x4 high = three_byte_sequences(widen_high(c));
  for (int lane = 0; lane < 4; ++lane) {
    const uint32_t sequence = low[lane];
    std::memcpy(at + 3 * lane, &sequence, 4);
  }
  for (int lane = 0; lane < 4; ++lane) {
    const uint32_t sequence = high[lane];
    std::memcpy(at + 12 + 3 * lane, &sequence, 4);
  }
  at += 24;
  return true;
}

// Makes room for an escape and for the rest of the string at its widest, after what is written up
// to `at`; returns where to go on writing, or null for want of memory.
[[gnu::noinline]] inline uint8_t* room_for_escape(OutputBuffer& out, uint8_t* at, size_t rest) {
  out.commit_to(at);
  if (!out.reserve(6 + rest)) return nullptr;
  return out.tail();
}

}  // namespace text_detail

// Characters of one byte, some of them beyond ASCII (two bytes in UTF-8). A block at a time (the
// text kernels' block, see text_kernel.hpp) up to its first character that is not plain ASCII,
// which is looked up in a table: its two bytes stored as four, the room past them taken by the
// next; the last few characters all from the table.
[[gnu::noinline]] inline TextWrite write_latin1(OutputBuffer& out, const uint8_t* chars, size_t length) {
  using namespace text_detail;
  using Kernel = simd::text::NativeKernel;
  constexpr size_t kSlack = Kernel::kBlock + 3;  // a block stored whole, a character stored as four bytes
  if (length > (SIZE_MAX - kSlack) / 2 || !out.reserve(2 * length + kSlack + 1)) return TextWrite::OutOfMemory;
  uint8_t* at = out.tail();
  *at++ = '"';
  const uint8_t* const end = chars + length;
  // One character from the table; false for want of memory.
  auto take_one = [&]() {
    const uint32_t utf8 = kLatin1[*chars];
    if (utf8 == 0) [[unlikely]] {
      at = room_for_escape(out, at, 2 * static_cast<size_t>(end - chars) + kSlack);
      if (at == nullptr) return false;
      at = detail::put_escape(at, *chars++);
      return true;
    }
    store_le32(at, utf8);
    at += utf8 >> 16;
    ++chars;
    return true;
  };
  while (static_cast<size_t>(end - chars) >= Kernel::kBlock) {
    const typename Kernel::Block block = Kernel::load(chars);
    if (Kernel::stop_or_high(block) == 0) {
      std::memcpy(at, chars, Kernel::kBlock);
      at += Kernel::kBlock;
      chars += Kernel::kBlock;
      continue;
    }
    // The whole block from the table: the next block's test does not wait on this one's output.
    const uint8_t* const block_end = chars + Kernel::kBlock;
    if (Kernel::stop_lanes(block) == 0) {
      for (; chars != block_end; ++chars) {
        const uint32_t utf8 = kLatin1[*chars];
        store_le32(at, utf8);
        at += utf8 >> 16;
      }
    } else {
      // Room for every character of the block escaped, made once for the block, and after it
      // the room that the rest of the string needs.
      at = room_for_escape(out, at, 6 * Kernel::kBlock + 2 * static_cast<size_t>(end - block_end) + kSlack);
      if (at == nullptr) return TextWrite::OutOfMemory;
      for (; chars != block_end; ++chars) {
        const uint32_t utf8 = kLatin1[*chars];
        if (utf8 == 0) {
          at = detail::put_escape(at, *chars);
        } else {
          store_le32(at, utf8);
          at += utf8 >> 16;
        }
      }
    }
  }
  while (chars != end) {
    if (!take_one()) return TextWrite::OutOfMemory;
  }
  *at++ = '"';
  out.commit_to(at);
  return TextWrite::Written;
}

// Characters of two or four bytes, in runs of one UTF-8 length each: ASCII (four at a time, two
// bytes a character, while there is nothing to escape), two-, three- and four-byte sequences, each
// stored as four bytes, the room past its own taken by the next. A surrogate, which the string can
// only hold alone (a pair is stored as the character it stands for), has no UTF-8 form.
template <class Unit>
[[gnu::noinline]] inline TextWrite write_wide_text(OutputBuffer& out, const Unit* chars, size_t length) {
  using namespace text_detail;
  constexpr size_t kWidest = sizeof(Unit) == 2 ? 3 : 4;
  if (length > (SIZE_MAX - 4) / 6 || !out.reserve(kWidest * length + 4)) return TextWrite::OutOfMemory;
  uint8_t* at = out.tail();
  *at++ = '"';
  const Unit* const end = chars + length;
  const Unit* p = chars;
  while (p != end) {
    uint32_t c = *p;
    if (c < 0x80) {
      if (sizeof(Unit) == 2 && end - p >= 4) {
        uint64_t units;
        std::memcpy(&units, p, 8);
        if ((units & 0xFF80FF80FF80FF80ull) == 0) {
          const uint8_t narrowed[4] = {static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]),
                                       static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])};
          if (!simd::swar::Kernel::half_has_stop(narrowed)) {
            std::memcpy(at, narrowed, 4);
            at += 4;
            p += 4;
            continue;
          }
        }
      }
      ++p;
      if (!simd::is_stop_byte(static_cast<uint8_t>(c))) [[likely]] {
        *at++ = static_cast<uint8_t>(c);
        continue;
      }
      at = room_for_escape(out, at, kWidest * static_cast<size_t>(end - p) + 3);
      if (at == nullptr) return TextWrite::OutOfMemory;
      at = detail::put_escape(at, static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      do {
        store_le32(at, (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8));
        at += 2;
      } while (++p != end && (c = *p) - 0x80 < 0x780);
    } else if (c - 0xD800 >= 0x800 && c < 0x10000) {
      // [0x800, 0xD800) and [0xE000, 0x10000).
      if constexpr (sizeof(Unit) == 2 && kVectorText) {
        while (end - p >= 8 && put_three_byte_block(at, p)) p += 8;
        if (p == end) break;
        c = *p;
        if (!(c - 0x800 < 0xD000 || c - 0xE000 < 0x2000)) continue;
      }
      do {
        store_le32(at, 0x8080E0u | (c >> 12) | ((c << 2) & 0x3F00) | ((c & 0x3F) << 16));
        at += 3;
      } while (++p != end && ((c = *p) - 0x800 < 0xD000 || c - 0xE000 < 0x2000));
    } else if (c >= 0x10000) {
      if constexpr (sizeof(Unit) == 4 && kVectorText) {
        while (end - p >= 4 && put_four_byte_block(at, p)) p += 4;
        if (p == end) break;
        c = *p;
        if (c < 0x10000) continue;
      }
      do {
        store_le32(at, 0x808080F0u | (c >> 18) | ((c >> 4) & 0x3F00) | ((c << 10) & 0x3F0000) | ((c & 0x3F) << 24));
        at += 4;
      } while (++p != end && (c = *p) >= 0x10000);
    } else {
      return TextWrite::Surrogate;
    }
  }
  *at++ = '"';
  out.commit_to(at);
  return TextWrite::Written;
}

// The UTF-8 form that the interpreter keeps in a string that is not ASCII, once something asked
// for it, or null. It is written once, its length first, and published with a release store.
[[gnu::always_inline]] inline const uint8_t* cached_utf8(PyObject* string, size_t* length) {
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(string);
#ifdef Py_GIL_DISABLED
  const char* utf8 = __atomic_load_n(&compact->utf8, __ATOMIC_ACQUIRE);
#else
  const char* utf8 = compact->utf8;
#endif
  if (utf8 != nullptr) *length = static_cast<size_t>(compact->utf8_length);
  return reinterpret_cast<const uint8_t*>(utf8);
}

// A `str` (or an instance of a subclass, whatever its layout) as a JSON string. A string that
// already holds its UTF-8 form is written from it, which takes no transcoding; no other string
// gets one. On Surrogate the caller takes back what was written of it.
[[gnu::always_inline]] inline TextWrite write_str(OutputBuffer& out, PyObject* string) {
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(string));
  const void* data = PyUnicode_DATA(string);
  const int kind = PyUnicode_KIND(string);
  const uint8_t* utf8;
  size_t utf8_length = length;
  if (kind == PyUnicode_1BYTE_KIND && PyUnicode_IS_ASCII(string)) {
    utf8 = static_cast<const uint8_t*>(data);
  } else {
    utf8 = cached_utf8(string, &utf8_length);
  }
  if (utf8 != nullptr) {
    return write_json_string(out, utf8, utf8_length) ? TextWrite::Written : TextWrite::OutOfMemory;
  }
  switch (kind) {
    case PyUnicode_1BYTE_KIND:
      return write_latin1(out, static_cast<const uint8_t*>(data), length);
    case PyUnicode_2BYTE_KIND:
      return write_wide_text(out, static_cast<const Py_UCS2*>(data), length);
    default:
      return write_wide_text(out, static_cast<const Py_UCS4*>(data), length);
  }
}

}  // namespace tarvix::ser
