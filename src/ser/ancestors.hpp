// The identities of the containers being encoded (and of a value while the hook works on it),
// for cycle detection. A stack, since entries leave in the reverse order they came. Membership:
// a count of entries per one of 64 buckets of identities answers most questions (an empty
// bucket), then a short linear scan, and once the stack is deep a hash set of the same
// identities, so that very deep values do not cost a scan of the whole stack per container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/memory.hpp"

namespace tarvix::ser {

class AncestorStack {
 public:
  AncestorStack() = default;
  AncestorStack(const AncestorStack&) = delete;
  AncestorStack& operator=(const AncestorStack&) = delete;
  ~AncestorStack() { PyMem_Free(table_); }

  [[gnu::always_inline]] bool contains(const void* identity) const {
    if (bucket_counts_[bucket(identity)] == 0) return false;
    if (table_ != nullptr) return find_slot(identity) != kNotFound;
    for (const void* entry : stack_) {
      if (entry == identity) return true;
    }
    return false;
  }

  // The identity must not be on the stack already. Returns false when memory runs out.
  [[nodiscard, gnu::always_inline]] bool push(const void* identity) {
    if (!stack_.push(identity)) return false;
    ++bucket_counts_[bucket(identity)];
    if (table_ == nullptr && stack_.size() <= kLinearScanLimit) [[likely]] return true;
    if (!reserve_table(stack_.size())) {
      stack_.pop();
      --bucket_counts_[bucket(identity)];
      return false;
    }
    if (table_used_ < stack_.size()) insert(identity);
    return true;
  }

  [[gnu::always_inline]] void pop() {
    const void* identity = stack_.pop();
    --bucket_counts_[bucket(identity)];
    if (table_ != nullptr) erase(identity);
  }

  bool empty() const { return stack_.empty(); }

 private:
  static constexpr size_t kLinearScanLimit = 32;
  static constexpr size_t kNotFound = SIZE_MAX;

  // The interpreter aligns objects to 16 bytes, so the low four address bits carry nothing.
  static uint64_t hash(const void* identity) {
    return (reinterpret_cast<uintptr_t>(identity) >> 4) * 0x9E3779B97F4A7C15ull;
  }
  // The top six bits pick the bucket; the table slot comes from the bits below them.
  static size_t bucket(const void* identity) { return static_cast<size_t>(hash(identity) >> 58); }
  size_t home(const void* identity) const {
    return static_cast<size_t>(hash(identity) >> 32) & (table_capacity_ - 1);
  }

  size_t find_slot(const void* identity) const {
    for (size_t slot = home(identity);; slot = (slot + 1) & (table_capacity_ - 1)) {
      if (table_[slot] == identity) return slot;
      if (table_[slot] == nullptr) return kNotFound;
    }
  }

  void insert(const void* identity) {
    size_t slot = home(identity);
    while (table_[slot] != nullptr) slot = (slot + 1) & (table_capacity_ - 1);
    table_[slot] = identity;
    ++table_used_;
  }

  // Linear probing with backward-shift deletion: no tombstones, so lookups stay short.
  void erase(const void* identity) {
    size_t hole = find_slot(identity);
    if (hole == kNotFound) return;
    const size_t mask = table_capacity_ - 1;
    for (size_t next = (hole + 1) & mask; table_[next] != nullptr; next = (next + 1) & mask) {
      const size_t wanted = home(table_[next]);
      // The entry may move back into the hole unless its home lies cyclically in (hole, next].
      const bool stays = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
      if (!stays) {
        table_[hole] = table_[next];
        hole = next;
      }
    }
    table_[hole] = nullptr;
    --table_used_;
  }

  // Keeps the table at most half full; a new or grown table is filled from the whole stack.
  bool reserve_table(size_t entries) {
    if (table_ != nullptr && entries * 2 <= table_capacity_) return true;
    size_t capacity = 64;
    while (capacity < entries * 2) capacity *= 2;
    if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(const void*)) return false;
    auto* table = static_cast<const void**>(PyMem_Malloc(capacity * sizeof(const void*)));
    if (table == nullptr) return false;
    PyMem_Free(table_);
    table_ = table;
    table_capacity_ = capacity;
    table_used_ = 0;
    for (size_t slot = 0; slot < capacity; ++slot) table_[slot] = nullptr;
    for (const void* entry : stack_) insert(entry);
    return true;
  }

  GrowableArray<const void*, 4> stack_;
  uint32_t bucket_counts_[64] = {};
  const void** table_ = nullptr;
  size_t table_capacity_ = 0;
  size_t table_used_ = 0;
};

}  // namespace tarvix::ser
