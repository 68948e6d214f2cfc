// The encoder's output: bytes appended at the end, copied once into the result.
//
// Up to one block's size the output is one buffer that doubles in place. Beyond that, a full
// block is kept as it is and writing goes on in a new one, so nothing written is ever moved
// again, at most one block stands unused, and blocks stay below the size at which the C
// library maps fresh pages from the system for every call (which costs a page fault per 4 KiB).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/memory.hpp"

namespace tarvix::ser {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() {
    for (const Block& block : full_blocks_) PyMem_Free(block.data);
    PyMem_Free(start_);
  }

  // Makes room for `n` more contiguous bytes.
  [[nodiscard, gnu::always_inline]] bool reserve(size_t n) {
    if (static_cast<size_t>(limit_ - cursor_) >= n) return true;
    return grow(n);
  }
  [[nodiscard, gnu::always_inline]] bool push_byte(uint8_t byte) {
    if (cursor_ == limit_ && !grow(1)) return false;
    *cursor_++ = static_cast<char8_t>(byte);
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool append_bytes(const void* bytes, size_t n) {
    if (!reserve(n)) return false;
    append_reserved(bytes, n);
    return true;
  }

  // Writers that reserved first append without further checks.
  [[gnu::always_inline]] void push_reserved(uint8_t byte) { *cursor_++ = static_cast<char8_t>(byte); }
  [[gnu::always_inline]] void append_reserved(const void* bytes, size_t n) {
    copy_bytes(reinterpret_cast<uint8_t*>(cursor_), static_cast<const uint8_t*>(bytes), n);
    cursor_ += n;
  }
  uint8_t* tail() { return reinterpret_cast<uint8_t*>(cursor_); }
  void commit(size_t n) { cursor_ += n; }

  // Everything written so far.
  size_t length() const { return length_before_ + static_cast<size_t>(cursor_ - start_); }

  // Copies everything written, in order, to `out`, which has room for length() bytes.
  void copy_to(uint8_t* out) const {
    for (const Block& block : full_blocks_) {
      std::memcpy(out, block.data, block.length);
      out += block.length;
    }
    if (cursor_ != start_) std::memcpy(out, start_, static_cast<size_t>(cursor_ - start_));
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  struct Block {
    char8_t* data;
    size_t length;
  };

  [[gnu::noinline]] bool grow(size_t n) {
    const size_t length = static_cast<size_t>(cursor_ - start_);
    const size_t capacity = static_cast<size_t>(limit_ - start_);
    if (capacity < kBlockSize) {
      if (n > SIZE_MAX - length) return false;
      const size_t next = grown_capacity(capacity, length + n, 8, 1);
      if (next == 0 || !reallocate(&start_, next)) return false;
      cursor_ = start_ + length;
      limit_ = start_ + next;
      return true;
    }
    const size_t size = n > kBlockSize ? n : kBlockSize;
    if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return false;
    auto* block = static_cast<char8_t*>(PyMem_Malloc(size));
    if (block == nullptr) return false;
    if (!full_blocks_.push(Block{start_, length})) {
      PyMem_Free(block);
      return false;
    }
    length_before_ += length;
    start_ = cursor_ = block;
    limit_ = block + size;
    return true;
  }

  // The block being written, as pointers to char8_t: unlike the other byte types it does not
  // alias every object, so storing a byte does not make the compiler reload these pointers (or
  // anything else it holds in registers).
  char8_t* start_ = nullptr;
  char8_t* cursor_ = nullptr;
  char8_t* limit_ = nullptr;
  GrowableArray<Block, 8> full_blocks_;
  size_t length_before_ = 0;  // of the full blocks
};

}  // namespace tarvix::ser
