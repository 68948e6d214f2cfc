/*
 * Checks AncestorStack against a plain vector under random pushes and pops, then at a depth of
 * 100000. Identities are addresses of slots in a vector that is never resized, so they stay
 * distinct.
 */
#include <cstdint>
#include <random>
#include <vector>

#include "runner.hpp"
#include "ser/ancestors.hpp"

TEST(ancestor_stack_agrees_with_a_plain_stack) {
  // Random pushes and pops of distinct identities across the linear and hashed regimes.
  std::mt19937_64 random(11);
  tarvix::ser::AncestorStack ancestors;
  std::vector<const void*> reference;
  std::vector<uint64_t> storage(4096);
  for (int step = 0; step < 200000; ++step) {
    // An empty stack must grow, so pop always has an entry. Below 300 entries pushes are drawn 55%
    // of the time, from there on 40%, which keeps the depth hovering near 300.
    const bool grow = reference.empty() || (random() % 100) < (reference.size() < 300 ? 55u : 40u);
    if (grow) {
      const void* identity = &storage[random() % storage.size()];
      bool present = false;
      for (const void* entry : reference) present = present || entry == identity;
      CHECK_EQ(ancestors.contains(identity), present);
      if (!present) {
        CHECK(ancestors.push(identity));
        reference.push_back(identity);
      }
    } else {
      ancestors.pop();
      reference.pop_back();
    }
    CHECK_EQ(ancestors.empty(), reference.empty());
  }
  for (const void* entry : reference) CHECK(ancestors.contains(entry));
}

TEST(ancestor_stack_deep) {
  tarvix::ser::AncestorStack ancestors;
  std::vector<uint64_t> storage(100000);
  for (const uint64_t& slot : storage) CHECK(ancestors.push(&slot));
  CHECK(ancestors.contains(&storage[0]) && ancestors.contains(&storage[99999]));
  // i runs from 99999 down to 50000, which leaves slot 49999 on top.
  for (size_t i = storage.size(); i-- > 50000;) ancestors.pop();
  CHECK(ancestors.contains(&storage[49999]));
  CHECK(!ancestors.contains(&storage[50000]));
}
