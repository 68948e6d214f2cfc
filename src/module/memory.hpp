// Heap memory of the module. Every block comes from the interpreter's allocator (PyMem_*), a
// request for zero bytes never reaches it, and growable buffers start without memory and grow
// geometrically. Allocation failure is reported as `false`; callers turn it into MemoryError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace tarvix {

// The capacity a growable buffer moves to when it needs room for `needed` elements in all:
// at least double the old one and at least `minimum`. Zero when the size in bytes would overflow.
inline size_t grown_capacity(size_t capacity, size_t needed, size_t minimum, size_t element_size) {
  size_t next = capacity > std::numeric_limits<size_t>::max() / 2 ? needed : capacity * 2;
  if (next < needed) next = needed;
  if (next < minimum) next = minimum;
  if (next > static_cast<size_t>(PY_SSIZE_T_MAX) / element_size) return 0;
  return next;
}

// Reallocates `*block` to `capacity` elements; leaves it untouched and returns false on failure.
template <class T>
inline bool reallocate(T** block, size_t capacity) {
  static_assert(std::is_trivially_copyable_v<T>);
  void* grown = PyMem_Realloc(*block, capacity * sizeof(T));
  if (grown == nullptr) return false;
  *block = static_cast<T*>(grown);
  return true;
}

// A growable array of trivially copyable elements, used for the container stacks of the decoder,
// the validator and the encoder. It owns its memory, not what the elements may point to.
template <class T, size_t kMinimumCapacity>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(kMinimumCapacity > 0);

 public:
  GrowableArray() = default;
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() { PyMem_Free(data_); }

  [[nodiscard, gnu::always_inline]] bool push(const T& element) {
    if (size_ == capacity_ && !grow(1)) return false;
    data_[size_++] = element;
    return true;
  }
  // Makes room for `n` more elements, so that as many push_reserved calls cannot fail.
  [[nodiscard, gnu::always_inline]] bool reserve(size_t n) { return capacity_ - size_ >= n || grow(n); }
  void push_reserved(const T& element) { data_[size_++] = element; }
  T pop() { return data_[--size_]; }
  // Drops the elements from `size` on (the caller has taken over whatever they owned).
  void truncate(size_t size) { size_ = size; }
  T& top() { return data_[size_ - 1]; }
  const T& top() const { return data_[size_ - 1]; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  [[gnu::noinline]] bool grow(size_t n) {
    const size_t next = grown_capacity(capacity_, size_ + n, kMinimumCapacity, sizeof(T));
    if (next == 0 || !reallocate(&data_, next)) return false;
    capacity_ = next;
    return true;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Copies short runs (most keys and numbers) inline, with at most two overlapping loads and
// stores, and hands longer ones to memcpy. Reads and writes stay within the n bytes.
[[gnu::always_inline]] inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A growable byte buffer: the scratch buffer of escaped strings and short texts of messages.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        length_(std::exchange(other.length_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    PyMem_Free(data_);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ~ByteBuffer() { PyMem_Free(data_); }

  // Allocates exactly `capacity` bytes up front (nothing when it is zero).
  [[nodiscard]] bool allocate(size_t capacity) {
    if (capacity == 0) return true;
    if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) || !reallocate(&data_, capacity)) return false;
    capacity_ = capacity;
    return true;
  }

  // Makes room for `n` more bytes: when fewer are free, the capacity becomes the largest of
  // length + n, twice the capacity, and 8.
  [[nodiscard]] bool reserve(size_t n) {
    if (capacity_ - length_ >= n) return true;
    return grow(n);
  }
  [[nodiscard]] bool push_byte(uint8_t byte) {
    if (length_ == capacity_ && !grow(1)) return false;
    data_[length_++] = byte;
    return true;
  }
  [[nodiscard]] bool append_bytes(const void* bytes, size_t n) {
    if (!reserve(n)) return false;
    append_reserved(bytes, n);
    return true;
  }

  // Empties the buffer, keeping its memory.
  void clear() { length_ = 0; }

  // The reserved room after the content, which a writer may fill beyond what it then keeps with
  // `commit` (at most the room reserved).
  uint8_t* spare() { return data_ + length_; }
  void commit(size_t n) { length_ += n; }

  // Writers that reserved first append without further checks.
  void push_reserved(uint8_t byte) { data_[length_++] = byte; }
  void append_reserved(const void* bytes, size_t n) {
    copy_bytes(data_ + length_, static_cast<const uint8_t*>(bytes), n);
    length_ += n;
  }
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  [[gnu::noinline]] bool grow(size_t n) {
    if (n > std::numeric_limits<size_t>::max() - length_) return false;
    const size_t next = grown_capacity(capacity_, length_ + n, 8, 1);
    if (next == 0 || !reallocate(&data_, next)) return false;
    capacity_ = next;
    return true;
  }

  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarvix
