# CMake toolchain of the AArch64 cross build (scripts/aarch64 wheel): the distribution's cross
# compiler; the interpreter's headers come from the arm64 root that scripts/aarch64 unpacks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
