# qemu's user-mode emulator as the project runs AArch64 programs on x86-64. Sourced by
# scripts/aarch64 and scripts/cpython-source.

# The distribution builds for AArch64 with pointer authentication, whose architected algorithm qemu
# computes ten times slower than the rest of a run; its implementation-defined one keeps the checks
# at a fraction of that.
qemu_aarch64=(qemu-aarch64 -cpu max,pauth-impdef=on)

# write_emulated_python LIBRARY_ROOT INTERPRETER WRAPPER: WRAPPER, a program that the host runs,
# runs the arm64 INTERPRETER under the emulator with the C library of LIBRARY_ROOT, and is named so
# in its sys.executable: the interpreter's own subprocesses of sys.executable are emulated too.
write_emulated_python() {
  printf '#!/bin/sh\nexec %s -L "%s" -0 "$0" "%s" "$@"\n' "${qemu_aarch64[*]}" "$1" "$2" >"$3"
  chmod +x "$3"
}
