# CMake toolchain of the cross-built wheels (scripts/wheels): the target's machine and its C++
# compiler come from the environment (TARVIX_CROSS_MACHINE, TARVIX_CROSS_CXX), since CMake reads
# this file again, without the cache, for each of its compiler checks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{TARVIX_CROSS_MACHINE})
set(CMAKE_CXX_COMPILER $ENV{TARVIX_CROSS_CXX})
