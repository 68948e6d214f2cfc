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
    PyMem_Free(data_);
  }

  // Makes room for `n` more contiguous bytes.
  [[nodiscard, gnu::always_inline]] bool reserve(size_t n) {
    if (capacity_ - length_ >= n) return true;
    return grow(n);
  }
  [[nodiscard, gnu::always_inline]] bool push_byte(uint8_t byte) {
    if (length_ == capacity_ && !grow(1)) return false;
    data_[length_++] = static_cast<char8_t>(byte);
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool append_bytes(const void* bytes, size_t n) {
    if (!reserve(n)) return false;
    append_reserved(bytes, n);
    return true;
  }

  // Writers that reserved first append without further checks.
  [[gnu::always_inline]] void push_reserved(uint8_t byte) { data_[length_++] = static_cast<char8_t>(byte); }
  [[gnu::always_inline]] void append_reserved(const void* bytes, size_t n) {
    copy_bytes(reinterpret_cast<uint8_t*>(data_ + length_), static_cast<const uint8_t*>(bytes), n);
    length_ += n;
  }
  uint8_t* tail() { return reinterpret_cast<uint8_t*>(data_ + length_); }
  void commit(size_t n) { length_ += n; }

  // Everything written so far.
  size_t length() const { return length_before_ + length_; }

  // Copies everything written, in order, to `out`, which has room for length() bytes.
  void copy_to(uint8_t* out) const {
    for (const Block& block : full_blocks_) {
      std::memcpy(out, block.data, block.length);
      out += block.length;
    }
    if (length_ != 0) std::memcpy(out, data_, length_);
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  struct Block {
    char8_t* data;
    size_t length;
  };

  [[gnu::noinline]] bool grow(size_t n) {
    if (capacity_ < kBlockSize) {
      if (n > SIZE_MAX - length_) return false;
      const size_t next = grown_capacity(capacity_, length_ + n, 8, 1);
      if (next == 0 || !reallocate(&data_, next)) return false;
      capacity_ = next;
      return true;
    }
    const size_t size = n > kBlockSize ? n : kBlockSize;
    if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return false;
    auto* block = static_cast<char8_t*>(PyMem_Malloc(size));
    if (block == nullptr) return false;
    if (!full_blocks_.push(Block{data_, length_})) {
      PyMem_Free(block);
      return false;
    }
    length_before_ += length_;
    data_ = block;
    length_ = 0;
    capacity_ = size;
    return true;
  }

  // The block being written. Its bytes are char8_t, which unlike the other byte types does not
  // alias every object, so storing a byte does not make the compiler reload the lengths and
  // pointers it holds in registers.
  char8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  GrowableArray<Block, 8> full_blocks_;
  size_t length_before_ = 0;  // of the full blocks
};

}  // namespace tarvix::ser
