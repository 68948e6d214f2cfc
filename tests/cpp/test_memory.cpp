#include <cstdint>

#include "module/memory.hpp"
#include "runner.hpp"

TEST(byte_buffer_growth_policy) {
  tarvix::ByteBuffer buffer;
  CHECK_EQ(buffer.capacity(), size_t{0});
  CHECK(buffer.reserve(0));
  CHECK_EQ(buffer.capacity(), size_t{0});  // an empty buffer owns no memory
  CHECK(buffer.push_byte('a'));
  CHECK_EQ(buffer.capacity(), size_t{8});
  for (int i = 0; i < 7; ++i) CHECK(buffer.push_byte('b'));
  CHECK_EQ(buffer.capacity(), size_t{8});
  CHECK(buffer.push_byte('c'));
  CHECK_EQ(buffer.capacity(), size_t{16});
  CHECK(buffer.reserve(100));  // more than double: exactly length + n
  CHECK_EQ(buffer.capacity(), size_t{109});
  CHECK(buffer.append_bytes("xyz", 3));
  CHECK_EQ(buffer.length(), size_t{12});
  CHECK(buffer.data()[0] == 'a' && buffer.data()[8] == 'c' && buffer.data()[11] == 'z');
}

TEST(growable_array_starts_empty_and_doubles) {
  tarvix::GrowableArray<uint8_t, 8> stack;
  CHECK(stack.empty());
  for (int i = 0; i < 100; ++i) CHECK(stack.push(static_cast<uint8_t>(i)));
  CHECK_EQ(stack.size(), size_t{100});
  CHECK_EQ(static_cast<int>(stack.top()), 99);
  CHECK_EQ(static_cast<int>(stack.pop()), 99);
  CHECK_EQ(static_cast<int>(stack[0]), 0);
}
