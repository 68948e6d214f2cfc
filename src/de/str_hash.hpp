// The interpreter's hash of a `str`, computed by the decoder as it makes an object key, so that
// the dict receiving the key finds the hash cached instead of calling back into the interpreter.
//
// The interpreter hashes a str's storage bytes (1, 2 or 4 per code point) with SipHash-1-3 under
// the process's secret key, with 0 for the empty string and -2 in place of -1. The secret is the
// interpreter's exported `_Py_HashSecret`, read once at start-up, on the versions where
// module/private_api.hpp lets it be used; the copy is used only after it has reproduced the
// interpreter's own hashes of str objects of every width and of every length up to several
// blocks. Where it does not (another hash algorithm, a small-string cutoff, no exported secret,
// another version), keys are left for the dict to hash as before.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "module/private_api.hpp"
#include "simd/kernel_swar.hpp"

namespace tarvix::de {

struct SipHashKey {
  uint64_t k0;
  uint64_t k1;
};

namespace str_hash_detail {

inline uint64_t rotate(uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  [[gnu::always_inline]] void round() {
    v0 += v1;
    v2 += v3;
    v1 = rotate(v1, 13) ^ v0;
    v3 = rotate(v3, 16) ^ v2;
    v0 = rotate(v0, 32);
    v2 += v1;
    v0 += v3;
    v1 = rotate(v1, 17) ^ v2;
    v3 = rotate(v3, 21) ^ v0;
    v2 = rotate(v2, 32);
  }
  [[gnu::always_inline]] void absorb(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace str_hash_detail

// SipHash-1-3 of `bytes` as the interpreter computes it (its final step XORs the four state words).
inline uint64_t siphash13(const SipHashKey& key, const uint8_t* bytes, size_t length) {
  str_hash_detail::SipState state{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                                  key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const uint64_t length_byte = static_cast<uint64_t>(length) << 56;
  for (; length >= 8; length -= 8, bytes += 8) state.absorb(simd::swar::load_lanes<uint64_t>(bytes));
  // The last zero to seven bytes, little-endian, under the length byte.
  uint64_t tail = 0;
  if (length >= 4) {
    tail = uint64_t{simd::swar::load_lanes<uint32_t>(bytes)} |
           uint64_t{simd::swar::load_lanes<uint32_t>(bytes + length - 4)} << (8 * (length - 4));
  } else if (length != 0) {
    tail = uint64_t{bytes[0]} | uint64_t{bytes[length / 2]} << (8 * (length / 2)) |
           uint64_t{bytes[length - 1]} << (8 * (length - 1));
  }
  state.absorb(tail | length_byte);
  state.v2 ^= 0xff;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// The hash of a str whose storage is `bytes`, as the interpreter's Py_HashBuffer gives it.
inline Py_hash_t str_hash(const SipHashKey& key, const uint8_t* bytes, size_t length) {
  if (length == 0) return 0;
  const auto hash = static_cast<Py_hash_t>(siphash13(key, bytes, length));
  return hash == -1 ? -2 : hash;
}

// Whether `str_hash` under `key` gives the interpreter's own hash of a str of each storage width
// (ASCII, one, two and four bytes a character) and of every length up to 40 (all tail lengths, up
// to five blocks): what is compared is the hash the interpreter computes for the str itself, so
// that a cached hash can never differ from it, whatever the interpreter's algorithm.
inline bool reproduces_str_hashes(const SipHashKey& key) {
  for (const Py_UCS4 widest : {Py_UCS4{0x7F}, Py_UCS4{0xFF}, Py_UCS4{0xFFFF}, Py_UCS4{0x10FFFF}}) {
    for (Py_ssize_t length = 0; length <= 40; ++length) {
      PyObject* text = PyUnicode_New(length, widest);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      for (Py_ssize_t i = 0; i < length; ++i) {
        // Characters spread over the width, the widest one last, so that the string keeps its width.
        const Py_UCS4 character = i + 1 == length ? widest : static_cast<Py_UCS4>((0x9E * (i + 1) + 0x37) % (widest + 1));
        PyUnicode_WRITE(PyUnicode_KIND(text), PyUnicode_DATA(text), i, character);
      }
      const Py_hash_t expected = PyObject_Hash(text);
      const Py_hash_t computed = str_hash(key, static_cast<const uint8_t*>(PyUnicode_DATA(text)),
                                          static_cast<size_t>(length) * PyUnicode_KIND(text));
      Py_DECREF(text);
      if (expected == -1) PyErr_Clear();
      if (expected != computed) return false;
    }
  }
  return true;
}

// The interpreter's SipHash key, once `str_hash` with it has reproduced the interpreter's own str
// hashes; nothing otherwise.
inline std::optional<SipHashKey> verified_str_hash_key() {
  const unsigned char* secret = private_api::hash_secret();
  if (secret == nullptr) return std::nullopt;
  const SipHashKey key{simd::swar::load_lanes<uint64_t>(secret), simd::swar::load_lanes<uint64_t>(secret + 8)};
  if (!reproduces_str_hashes(key)) return std::nullopt;
  return key;
}

// The key that the decoder hashes object keys with; null until start-up has verified one, and
// then fixed for the life of the process.
extern const SipHashKey* object_key_hash_key;

// Called once by the module's start-up.
void prepare_object_key_hash();

// Stores the hash in a str just made (not yet seen by anyone else), when the key has been
// verified; `storage` holds the `size` bytes of the str's storage, or a copy of them. Hashing the
// bytes the str was filled from, rather than the storage just written, spares the processor
// reading back stores it cannot forward (overlapping copies of short texts).
inline void cache_str_hash(PyObject* text, const uint8_t* storage, size_t size) {
  if (object_key_hash_key == nullptr) return;
  reinterpret_cast<PyASCIIObject*>(text)->hash = str_hash(*object_key_hash_key, storage, size);
}

}  // namespace tarvix::de
