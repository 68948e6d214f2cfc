// A small test runner: TEST(name) registers a case, CHECK and CHECK_EQ record failures.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace unit {

struct Case {
  const char* name;
  void (*body)();
};

// The local static is built on first use, so registrars in any source file can add to it during
// static initialization, whatever order the files are initialized in.
inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

// Counts failed checks, not cases; main compares it before and after a body to tell whether that
// case failed.
inline int& failures() {
  static int count = 0;
  return count;
}

struct Registrar {
  Registrar(const char* name, void (*body)()) { registry().push_back({name, body}); }
};

// T needs a stream operator<<; a uint8_t comes out as a character, not a number.
template <class T>
std::string show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Every failure is counted, but only the first 50 are printed, so a check failing in a loop cannot
// flood stderr.
inline void report(const char* file, int line, const std::string& what) {
  if (++failures() <= 50) std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
}

}  // namespace unit

#define UNIT_CONCAT_(a, b) a##b
#define UNIT_CONCAT(a, b) UNIT_CONCAT_(a, b)
// TEST(foo) declares foo, defines registrar_foo to register it, and ends in foo's header, so the
// braces after the macro become the body.
#define TEST(name)                                                      \
  static void name();                                                   \
  static unit::Registrar UNIT_CONCAT(registrar_, name)(#name, &name);   \
  static void name()

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) unit::report(__FILE__, __LINE__, "CHECK(" #condition ")");    \
  } while (0)

// Binds each argument once, so a call with side effects runs once even when its value is also
// printed. A mismatch does not leave the test body.
#define CHECK_EQ(actual, expected)                                                                   \
  do {                                                                                               \
    const auto& actual_value_ = (actual);                                                            \
    const auto& expected_value_ = (expected);                                                        \
    if (!(actual_value_ == expected_value_)) {                                                       \
      unit::report(__FILE__, __LINE__,                                                               \
                   std::string(#actual " == " #expected ": got ") + unit::show(actual_value_) +      \
                       ", expected " + unit::show(expected_value_));                                 \
    }                                                                                                \
  } while (0)
