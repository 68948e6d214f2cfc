# The README's two commands are `make bench` and `make test`; each sets up everything it needs.
SHELL := /bin/bash
PYTHON = $(shell scripts/python314)
BUILD_DIR := build

.PHONY: setup install bench test test-python test-unit check-free-threaded clean

setup:
	@scripts/python314 >/dev/null

# Builds the wheel with the project's build backend and installs it into .venv.
# Serialised with a lock, since several shells may rebuild at once.
install: setup
	@mkdir -p .cache && flock .cache/install.lock .venv/bin/python -m pip install -q --no-build-isolation --disable-pip-version-check \
		-Cbuild-dir=$(BUILD_DIR)/wheel . 2>&1 | grep -v -E "^WARNING: (Location|Disabling truststore)" || true
	@.venv/bin/python -c "import tarvix" 

bench: install
	.venv/bin/python -c "import tarvix; print(tarvix.loads(b'[1, 2.5, \"x\", {\"a\": null}]'))"

test: install check-free-threaded test-unit test-python

test-python: install
	.venv/bin/python -m pytest -q tests

# The C++ unit tests of the internal units (scanner, UTF-8, validator, number formatting).
test-unit: setup
	@.venv/bin/cmake -S . -B $(BUILD_DIR)/unit -G Ninja -DTARVIX_UNIT_TESTS=ON \
		-DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python -DCMAKE_BUILD_TYPE=Release >/dev/null
	@.venv/bin/cmake --build $(BUILD_DIR)/unit >/dev/null
	$(BUILD_DIR)/unit/tarvix_unit_tests

# Every source compiled once as for a free-threaded interpreter, so those branches keep compiling.
check-free-threaded: setup
	@include=$$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("include"))'); \
	for source in src/*/*.cpp; do \
		$${CXX:-g++} -std=c++20 -fsyntax-only -Wall -Wextra -DPy_GIL_DISABLED=1 -Isrc -isystem "$$include" -isystem "$$include/.." "$$source" || exit 1; \
	done; echo "free-threaded syntax check: ok"

clean:
	rm -rf $(BUILD_DIR)
