# The README's two commands are `make bench` and `make test`; each sets up everything it needs.
SHELL := /bin/bash
BUILD_DIR := build

# A bare `make` lists the targets, each with the text after `## ` on its own line, which is where a
# target says what it does; a target without one is listed too, and says so. The `# --- ` lines
# head the groups.
.DEFAULT_GOAL := help
.PHONY: help
help: ## this list (CONTRIBUTING.md says how the stages are used)
	@awk 'BEGIN { print "make TARGET [BENCH_ARGS=... FUZZ_SECONDS=... FUZZ_TARGETS=...]; a bare make lists the targets" } \
		/^# --- / { title = substr($$0, 7); sub(/ -+$$/, "", title); printf "\n%s\n", title } \
		/^[a-z0-9][a-z0-9-]*:([^=]|$$)/ { name = substr($$0, 1, index($$0, ":") - 1); \
			text = index($$0, "## ") ? substr($$0, index($$0, "## ") + 3) : "(not described: add `## ...` to its line)"; \
			printf "  %-20s %s\n", name, text }' $(firstword $(MAKEFILE_LIST))

# --- Building, the benchmark, and `make test` with its first stages -------------------------------

.PHONY: setup install install-profile bench test test-python test-unit check-free-threaded clean

setup: ## CPython 3.14 (from PATH, or the distribution's packages into .cache) and the venv .venv
	@scripts/python314 >/dev/null

# Builds the wheel with the project's build backend and installs it with the interpreter $(1)
# (of a venv), with the extra pip options $(2). Serialised with a lock, since several shells may
# rebuild at once; a failed build fails the target.
pip_install_module = set -o pipefail; mkdir -p .cache && flock .cache/install.lock $(1) -m pip install -q \
	--no-build-isolation --no-deps --disable-pip-version-check $(2) . 2>&1 \
	| { grep -v -E "^WARNING: (Location|Disabling truststore)" || true; }

install: setup ## the module built (release) and installed into .venv
	@$(call pip_install_module,.venv/bin/python,-Cbuild-dir=$(BUILD_DIR)/wheel)
	@.venv/bin/python -c "import tarvix"

# Compares tarvix with other JSON libraries on both builds: the regular 3.14, then the free-threaded
# 3.14t with the GIL off, made ready in the background meanwhile (bench/both-builds). On each, the
# documents (bench/run.py: times and floors, the peak memory that the targets compare, the
# verdicts), then each kind of value alone (bench/kinds.py: the time per item, the verdicts). Once
# set up, the documents take 3 to 4 minutes on an idle machine and the kinds 1½ to 3 more on each
# build (10 minutes in all on a loaded one); on a fresh machine, add about 6 for the 3.14t build.
# Options go in BENCH_ARGS, to both scripts: `make bench BENCH_ARGS="--quick --docs canada,strings"`
# runs those documents alone, `BENCH_ARGS="--kinds int30,cjk"` those kinds alone (see
# bench/run.py --help).
.PHONY: bench-long bench-314t bench-314t-prepare
bench: ## the benchmark on 3.14 and on 3.14t with the GIL off: documents, then kinds (5 min idle, 10 loaded)
	@bench/both-builds $(BENCH_ARGS)

# The long measurements: 21 rounds (the kinds' too), every library's peak memory and callgrind
# counts (those on the regular build only), then thread scaling on 3.14t (bench/scaling.py: 1 to 8
# threads, own copies and one shared value, a quarter of an hour on 8 cores); about half an hour.
bench-long: ## bench with 21 rounds, every peak memory, callgrind counts and 3.14t thread scaling (30 min)
	@bench/both-builds --long $(BENCH_ARGS)

# The free-threaded side alone (figures and chart in bench/results-314t.*, the kinds' figures in
# bench/results-kinds-314t.json; with --long the thread scaling too); skipped where there is no 3.14t.
bench-314t: ## the benchmark on 3.14t alone, with the GIL off
	@python=$$(scripts/python314t) || { [ $$? = 3 ] && exit 0; exit 1; }; \
	$(MAKE) --no-print-directory bench-314t-prepare PYTHON_314T=$$python && \
	echo "=== free-threaded CPython 3.14t, PYTHON_GIL=0 ===" && \
	PYTHON_GIL=0 bench/one-build $$python --free-threaded $(BENCH_ARGS)

# The module and the peers in the 3.14t venv whose python is PYTHON_314T (scripts/python314t).
bench-314t-prepare: ## the module and the peers in the 3.14t venv PYTHON_314T (for bench-314t)
	@$(call pip_install_module,$(PYTHON_314T),-Cbuild-dir=$(BUILD_DIR)/314t) && bench/install-peers scripts/python314t

# The libraries that the benchmark compares with (requirements-bench.txt); skipped once installed.
.PHONY: peers
peers: setup ## the libraries the benchmark compares with, installed into .venv
	@bench/install-peers

# Everything CI runs: the free-threaded compile check, the C++ unit tests, the Python suite on
# CPython 3.14, twice on the free-threaded 3.14t and on 3.15, the suite again under the sanitizers
# (on 3.14 and 3.14t), the adversary's cases (on both), a short fuzzing pass, the unit tests on AArch64 (cross-compiled, under an
# emulator), and the distributions: every wheel and the sdist installed as a user installs them,
# each on an interpreter of its own kind (glibc and musl, x86_64 and emulated AArch64), and the
# types a user's checkers see. Each stage's time is printed as it ends, and all of them at the end.
TEST_STAGES := install check-free-threaded test-unit test-python test-314t test-python315 test-sanitize \
	test-sanitize-314t test-adversary test-fuzz-short test-aarch64 test-wheels test-musl test-aarch64-314t test-emulated-core \
	test-types
test: ## every stage of CI (TEST_STAGES: install to test-types) with their times (30-60 min; root for apt)
	@set -e; times=""; for stage in $(TEST_STAGES); do \
		start=$$(date +%s); $(MAKE) --no-print-directory $$stage; \
		times="$$times$$(printf '%-20s %5d s' $$stage $$(( $$(date +%s) - start )))\n"; \
		echo "make test: $$stage done in $$(( $$(date +%s) - start )) s"; \
	done; printf "make test: the time of each stage\n$$times"

test-python: install ## the Python suite (tests/) on CPython 3.14 (half a minute)
	.venv/bin/python -m pytest -q tests

# The C++ unit tests of the internal units (scanner, UTF-8, validator, number formatting).
test-unit: setup ## the C++ unit tests (tests/cpp)
	@.venv/bin/cmake -S . -B $(BUILD_DIR)/unit -G Ninja -DTARVIX_UNIT_TESTS=ON \
		-DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python -DCMAKE_BUILD_TYPE=Release >/dev/null
	@.venv/bin/cmake --build $(BUILD_DIR)/unit >/dev/null
	$(BUILD_DIR)/unit/tarvix_unit_tests

# Every source compiled once as for a free-threaded interpreter, so those branches keep compiling.
check-free-threaded: setup ## every source compiled as for a free-threaded interpreter, syntax only
	@include=$$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("include"))'); \
	for source in src/*/*.cpp; do \
		$${CXX:-g++} -std=c++20 -fsyntax-only -Wall -Wextra -DPy_GIL_DISABLED=1 -Isrc -isystem "$$include" -isystem "$$include/.." "$$source" || exit 1; \
	done; echo "free-threaded syntax check: ok"

clean: ## build/ and dist/ removed
	rm -rf $(BUILD_DIR) dist

# --- Reliability: sanitizers, fuzzing, soak, opt-in slow tests -----------------------------------
# The instrumented builds live in build/sanitize and build/fuzz, each with a virtual environment of
# its own (scripts/instrumented), so .venv keeps the release build.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=

.PHONY: test-sanitize test-adversary fuzz test-fuzz-short soak test-slow test-property-long

# The C++ unit tests and the whole pytest suite against builds with AddressSanitizer and
# UndefinedBehaviorSanitizer; any sanitizer report aborts the run.
test-sanitize: setup ## the C++ unit tests and the suite under AddressSanitizer and UBSan, on 3.14 (2 min)
	@.venv/bin/cmake -S . -B $(BUILD_DIR)/sanitize/unit -G Ninja -DTARVIX_UNIT_TESTS=ON -DTARVIX_SANITIZE=ON \
		-DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python -DCMAKE_BUILD_TYPE=Release >/dev/null
	@.venv/bin/cmake --build $(BUILD_DIR)/sanitize/unit >/dev/null
	UBSAN_OPTIONS=print_stacktrace=1 $(BUILD_DIR)/sanitize/unit/tarvix_unit_tests
	scripts/instrumented sanitize python -m pytest -q --capture=sys -p no:cacheprovider tests

# The encoder and decoder under AddressSanitizer with every point where Python code may run made
# hostile (tests/adversary): a build whose points call the tests' adversary, which changes the
# containers being written, drops references, collects garbage or raises there; on CPython 3.14,
# then on 3.14t with the GIL off. About 2 minutes once built (4 on a first build). A sanitizer's
# report ends the process at once, so pytest must not hold its stderr back (--capture=sys), and the
# case that ran last is printed. More rounds or another seed: TARVIX_ADVERSARY_ROUNDS=20,
# TARVIX_ADVERSARY_SEED=7.
ADVERSARY_CASE := $(BUILD_DIR)/adversary-last-case
test-adversary: setup ## dumps and loads under ASan with every point where Python code may run made hostile (2 min)
	@mkdir -p $(BUILD_DIR); for kind in adversary adversary-314t; do \
		gil=; [ $$kind = adversary-314t ] && gil=0; \
		PYTHON_GIL=$$gil TARVIX_ADVERSARY_CASE_FILE=$(CURDIR)/$(ADVERSARY_CASE) scripts/instrumented $$kind \
			python -m pytest -q --capture=sys -p no:cacheprovider tests/adversary \
			|| { echo "test-adversary ($$kind): the case that ran last: $$(cat $(ADVERSARY_CASE) 2>/dev/null)"; exit 1; }; \
	done

# Coverage-guided fuzzing (atheris/libFuzzer, with the sanitizers) of every target in turn,
# FUZZ_SECONDS in all; FUZZ_TARGETS picks some of them. Crash files go to build/fuzz/artifacts.
fuzz: setup ## coverage-guided fuzzing of every target, FUZZ_SECONDS in all (FUZZ_TARGETS picks some)
	scripts/instrumented fuzz python fuzz/run_targets.py $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# A one-minute fuzzing pass over all targets, for CI.
test-fuzz-short: setup ## a one-minute fuzzing pass over all targets (clang from apt the first time)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60 FUZZ_TARGETS=

# A million calls of every API path, failing if memory grows (about half a minute).
soak: install ## a million calls of every API path, failing if memory grows (half a minute)
	.venv/bin/python scripts/soak.py

# The opt-in tests with documents of hundreds of megabytes.
test-slow: install ## the opt-in tests with documents of hundreds of MB
	TARVIX_SLOW_TESTS=1 .venv/bin/python -m pytest -q tests/test_hostile.py

# The property tests with many more examples than the default suite runs.
test-property-long: install ## the property tests with many more examples
	TARVIX_HYPOTHESIS_PROFILE=long .venv/bin/python -m pytest -q tests/test_property.py

# The same optimised module with debug line information, for profilers (callgrind, perf).
install-profile: setup ## the optimised module with debug line information, for callgrind and perf
	@$(call pip_install_module,.venv/bin/python,-Cbuild-dir=$(BUILD_DIR)/profile -Ccmake.define.CMAKE_CXX_FLAGS=-g)

# --- The free-threaded CPython 3.14 (3.14t) -------------------------------------------------------
# scripts/python314t provides it and .venv-314t: a python3.14t on the PATH, or one built once from
# the release source in ../shared/cpython (about 3 minutes; cached in ~/.cache/tarvix). Where there
# is neither, it says so in one line and exits 3, and these stages are skipped.
.PHONY: test-314t test-sanitize-314t test-tsan
THREAD_TESTS := tests/test_concurrency.py tests/test_stress.py

# The whole suite twice: with default settings, where the import re-enables the GIL (with the
# interpreter's warning), and with PYTHON_GIL=0, where it stays off.
test-314t: ## the suite twice on 3.14t: the GIL re-enabled on import, then PYTHON_GIL=0
	@python=$$(scripts/python314t) || { [ $$? = 3 ] && exit 0; exit 1; }; \
	$(call pip_install_module,$$python,-Cbuild-dir=$(BUILD_DIR)/314t) && \
	echo "3.14t, default settings (the GIL re-enabled on import):" && \
	$$python -m pytest -q -p no:cacheprovider tests && \
	echo "3.14t, PYTHON_GIL=0:" && \
	PYTHON_GIL=0 $$python -m pytest -q -p no:cacheprovider tests

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer on 3.14t, with the GIL off.
test-sanitize-314t: ## the suite under AddressSanitizer and UBSan on 3.14t, with the GIL off
	PYTHON_GIL=0 scripts/instrumented sanitize-314t python -m pytest -q --capture=sys -p no:cacheprovider tests

# The concurrency and stress tests under ThreadSanitizer, in a 3.14t interpreter built with it
# (built once, about 15 minutes), with the GIL off. Not part of `make test`: with that build,
# `make test` on a fresh machine would come to the edge of an hour. A report ends the process at
# once, so pytest must not hold the process's stderr back (--capture=sys).
test-tsan: ## the thread tests under ThreadSanitizer on a TSan 3.14t (15 min first build; not in test)
	PYTHON_GIL=0 scripts/instrumented tsan python -m pytest -q --capture=sys -p no:cacheprovider $(THREAD_TESTS)

# --- AArch64, the reference CPU, on this x86-64 machine: cross-compiled and run under qemu --------
# scripts/aarch64 installs the cross compiler and emulator (apt) and the distribution's arm64
# CPython 3.14 and 3.15 with their headers (.cache/aarch64) when missing; builds go to
# build/aarch64. The wheels' own runs are in the next section.
.PHONY: test-aarch64

# The C++ unit tests with the NEON kernels (about 1 minute on a first build, 25 s after).
test-aarch64: ## the C++ unit tests cross-compiled for AArch64, under qemu (cross tools from apt)
	scripts/aarch64 unit

# --- CPython 3.15 and the distributions -----------------------------------------------------------
# scripts/python315 provides CPython 3.15 and .venv-315; scripts/wheels builds and checks dist/, and
# tests each wheel on an interpreter of its own kind (scripts/cpython-source builds those that no
# registry has: 3.14t for AArch64 and every musl interpreter, cached in ~/.cache/tarvix).
.PHONY: test-python315 wheels test-wheels test-musl test-aarch64-314t test-emulated-core test-types
EMULATED_CORE_KINDS := cp314-aarch64 cp315-aarch64 cp314-musl-aarch64 cp314t-musl-aarch64

# The whole suite on CPython 3.15, against the module built for it and installed into .venv-315.
test-python315: ## the suite on CPython 3.15
	@scripts/python315 >/dev/null
	@$(call pip_install_module,.venv-315/bin/python,-Cbuild-dir=$(BUILD_DIR)/wheel-315)
	.venv-315/bin/python -m pytest -q tests

# Every wheel (cp314, cp314t and cp315 with glibc on x86_64 and AArch64; cp314 and cp314t with musl
# on both machines; each with the manylinux or musllinux tag that auditwheel gives it) and the
# sdist, in dist/.
wheels: ## every wheel and the sdist, into dist/
	scripts/wheels build

# The contents and metadata of dist/, then each x86_64 glibc wheel and the sdist installed into a
# fresh virtual environment of its interpreter, with the whole suite run against the installed
# module.
test-wheels: wheels ## dist/ checked; each x86_64 glibc wheel and the sdist installed fresh, with the suite
	scripts/wheels test

# The musl wheels for x86_64 (cp314, and cp314t with PYTHON_GIL=0), each on CPython built for musl,
# run natively, with the whole suite.
test-musl: ## the x86_64 musl wheels (cp314, cp314t) on musl interpreters, with the suite
	scripts/wheels build cp314-musl cp314t-musl
	scripts/wheels test cp314-musl cp314t-musl

# The primary platform: the cp314t AArch64 wheel on an AArch64 3.14t, under qemu with PYTHON_GIL=0,
# with the whole suite.
test-aarch64-314t: ## the cp314t AArch64 wheel on AArch64 3.14t under qemu, GIL off, with the suite
	scripts/wheels build cp314t-aarch64
	scripts/wheels test cp314t-aarch64

# The other AArch64 wheels under qemu, with the core subset of the suite (scripts/wheels names it):
# what differs between them and the runs above is the interpreter they load into, which the core
# subset exercises whole; the rest would multiply the emulator's cost.
test-emulated-core: ## the other AArch64 wheels under qemu, with the core subset of the suite
	scripts/wheels build $(EMULATED_CORE_KINDS)
	scripts/wheels test --core $(EMULATED_CORE_KINDS)

# A typed user project, checked by mypy and pyright against the installed cp314 wheel: its right
# calls pass and its wrong ones are reported by both (and fail when run); and mypy's stubtest
# compares the installed stub with the installed module, so that the two cannot drift apart.
test-types: ## mypy and pyright on a typed user project, and stubtest, against the cp314 wheel
	scripts/wheels build cp314
	scripts/wheels types
