/*
 * Runs the registered cases whose name contains the first argument, or all of them without one;
 * any failed check makes the exit status 1.
 */
#include <cstdio>
#include <cstring>

#include "runner.hpp"

int main(int argc, char** argv) {
  int run = 0;
  for (const unit::Case& test : unit::registry()) {
    if (argc > 1 && std::strstr(test.name, argv[1]) == nullptr) continue;
    const int before = unit::failures();
    test.body();
    ++run;
    if (unit::failures() != before) std::fprintf(stderr, "FAILED %s\n", test.name);
  }
  std::printf("%d C++ unit tests, %d failed checks\n", run, unit::failures());
  return unit::failures() == 0 ? 0 : 1;
}
