// The encoder's output: bytes appended at the end, written straight into the `bytes` object that
// is returned, so that no final copy doubles the peak memory of an encode.
//
// A short output stays in a buffer inside this object and is copied once into an exact-size
// result. Beyond that, the result itself is the buffer: a bytes object grown in place and
// trimmed to the output's length at the end. Growing copies the output unless the allocator can
// extend the block where it is, so the capacity doubles while small; beyond kGuessFrom it grows
// by a quarter, or less, to the final length that the writer expects (a guess from how much of
// the value is written) when that is nearer. The peak stays within a quarter of the output
// whatever the guess, at a few more steps than doubling would take (a large block is moved by
// remapping its pages rather than copied).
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
  ~OutputBuffer() { Py_XDECREF(result_); }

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
  // Everything up to `end`, a position within the room reserved, is written.
  void commit_to(const uint8_t* end) { cursor_ = const_cast<char8_t*>(reinterpret_cast<const char8_t*>(end)); }

  // Everything written so far.
  size_t length() const { return static_cast<size_t>(cursor_ - start_); }
  // Takes back what was written after the first `length` bytes.
  void truncate(size_t length) { cursor_ = start_ + length; }

  // The writer's guess of the final length, given the length so far; 0 for none.
  using LengthGuess = size_t (*)(const void* writer, size_t written);
  void set_length_guess(LengthGuess guess, const void* writer) {
    length_guess_ = guess;
    writer_ = writer;
  }

  // The output as a new `bytes` object (owned by the caller), after which the buffer is empty;
  // null with MemoryError set when memory runs out.
  PyObject* finish() {
    const auto length = static_cast<Py_ssize_t>(this->length());
    PyObject* result;
    if (result_ == nullptr) {
      result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(start_), length);
    } else {
      // Trimming gives memory back and writes the terminating zero that every bytes object has.
      result = result_;
      result_ = nullptr;
      if (_PyBytes_Resize(&result, length) != 0) result = nullptr;
    }
    write_inline();
    return result;
  }

 private:
  static constexpr size_t kInlineSize = 512;
  static constexpr size_t kGuessFrom = 64 * 1024;

  // Empties the buffer, writing from now on into inline_.
  void write_inline() {
    start_ = cursor_ = inline_;
    limit_ = inline_ + kInlineSize;
  }

  // Leaves the buffer as it was, with MemoryError set, on failure.
  [[gnu::noinline]] bool grow(size_t n) {
    const size_t length = this->length();
    const size_t capacity = static_cast<size_t>(limit_ - start_);
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) - length) {
      PyErr_NoMemory();
      return false;
    }
    size_t next = capacity * 2;
    if (capacity >= kGuessFrom) {
      // A quarter more at most: the guess from the share written overshoots where the rest is
      // lighter than what came first (a listing whose first items are its longest, the last
      // member of a dict much smaller than the others), and a step beyond the end stays allocated
      // until the end. The guess shortens the step when it expects the end within it.
      const size_t guess = length_guess_ == nullptr ? 0 : length_guess_(writer_, length);
      next = capacity + capacity / 4;
      const size_t with_margin = guess + guess / 16;  // guess < PY_SSIZE_T_MAX: cannot overflow
      if (guess != 0 && with_margin < next) next = with_margin;
    }
    if (next < length + n || next > static_cast<size_t>(PY_SSIZE_T_MAX)) next = length + n;
    if (result_ == nullptr) {
      result_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(next));
      if (result_ == nullptr) return false;
      std::memcpy(PyBytes_AS_STRING(result_), start_, length);
    } else {
      // A failed resize frees the object; the buffer keeps a copy of nothing, so the output so
      // far is lost, which an encode that ran out of memory no longer needs.
      if (_PyBytes_Resize(&result_, static_cast<Py_ssize_t>(next)) != 0) {
        result_ = nullptr;
        write_inline();
        return false;
      }
    }
    start_ = reinterpret_cast<char8_t*>(PyBytes_AS_STRING(result_));
    cursor_ = start_ + length;
    limit_ = start_ + next;
    return true;
  }

  // The block being written, as pointers to char8_t: unlike the other byte types it does not
  // alias every object, so storing a byte does not make the compiler reload these pointers (or
  // anything else it holds in registers).
  char8_t inline_[kInlineSize];
  char8_t* start_ = inline_;
  char8_t* cursor_ = inline_;
  char8_t* limit_ = inline_ + kInlineSize;
  LengthGuess length_guess_ = nullptr;
  const void* writer_ = nullptr;
  PyObject* result_ = nullptr;  // owned: the bytes object being written, once the output outgrew inline_
};

}  // namespace tarvix::ser
