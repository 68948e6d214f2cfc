/*
 * Checks how the growing buffers size themselves and whether they keep their contents. Capacities
 * of the byte buffer are pinned step by step, the array is used as a stack, and the output buffer
 * is compared with a plain vector fed the same bytes. An output buffer is filled first and then
 * finished into a Python bytes object, whose reference the test drops itself.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "module/memory.hpp"
#include "ser/output_buffer.hpp"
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
  // Nine bytes are held, so the request needs 109, beyond the 32 that doubling 16 would give.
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

TEST(output_buffer_keeps_every_byte_as_it_grows) {
  // Mixed small appends, reserved writes and long runs, against a plain copy, through the
  // inline buffer, its move into the result and the growth of the result in place.
  tarvix::ser::OutputBuffer out;
  std::vector<uint8_t> expected;
  uint32_t state = 1;
  for (int step = 0; step < 20000; ++step) {
    // The unsigned product wraps modulo 2^32, so every run sees the same sequence. The first state
    // is 1103527590: its upper half, 16838, leaves 3 modulo 7, so the short form is taken and n is
    // 4310654 % 40 = 14.
    state = state * 1103515245 + 12345;
    const size_t n = (state >> 16) % 7 == 0 ? (state >> 8) % 150000 : (state >> 8) % 40;
    std::vector<uint8_t> run(n, static_cast<uint8_t>(step));
    // n can be 0, and front() of an empty vector is undefined.
    if (!run.empty()) run.front() = static_cast<uint8_t>(n);
    if (step % 3 == 0) {
      CHECK(out.append_bytes(run.data(), run.size()));
    } else if (step % 3 == 1) {
      for (uint8_t byte : run) CHECK(out.push_byte(byte));
    } else {
      // Room is reserved before tail() is asked for, since growth may move the bytes; commit()
      // then counts what was copied.
      CHECK(out.reserve(run.size()));
      if (!run.empty()) std::memcpy(out.tail(), run.data(), run.size());
      out.commit(run.size());
    }
    expected.insert(expected.end(), run.begin(), run.end());
  }
  CHECK_EQ(out.length(), expected.size());
  PyObject* result = out.finish();
  CHECK_EQ(static_cast<size_t>(PyBytes_GET_SIZE(result)), expected.size());
  CHECK(std::memcmp(PyBytes_AS_STRING(result), expected.data(), expected.size()) == 0);
  // A bytes object keeps a zero byte after its contents, outside its size.
  CHECK(PyBytes_AS_STRING(result)[expected.size()] == 0);
  Py_DECREF(result);
  CHECK_EQ(out.length(), size_t{0});
}

TEST(output_buffer_short_and_empty_results) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{70000}}) {
    tarvix::ser::OutputBuffer out;
    for (size_t i = 0; i < n; ++i) CHECK(out.push_byte(static_cast<uint8_t>('a' + i % 26)));
    PyObject* result = out.finish();
    CHECK_EQ(static_cast<size_t>(PyBytes_GET_SIZE(result)), n);
    // For n = 0 there is no last byte, and n - 1 would wrap.
    CHECK(n == 0 || PyBytes_AS_STRING(result)[n - 1] == static_cast<char>('a' + (n - 1) % 26));
    Py_DECREF(result);
  }
}
