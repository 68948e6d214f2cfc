# The cross-compiled AArch64 unit test runner, built by scripts/aarch64 from the repository root
# with CXX (the cross compiler), PYTHON_INCLUDE (the arm64 CPython headers) and OUT (the build
# folder). The flags follow CMakeLists.txt's TARVIX_UNIT_TESTS branch; the module itself is built
# by CMake, as the AArch64 wheel (scripts/wheels).

WARNINGS := -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wimplicit-fallthrough
COMMON := -std=c++20 -Isrc -isystem $(PYTHON_INCLUDE) -isystem $(dir $(PYTHON_INCLUDE)) -MMD -MP $(WARNINGS)

UNIT_OBJECTS := $(patsubst %.cpp,$(OUT)/unit/%.o,$(wildcard tests/cpp/*.cpp) src/de/validator.cpp)

.PHONY: unit
unit: $(OUT)/tarvix_unit_tests

# Static, so that the emulator runs it without a library root.
$(OUT)/tarvix_unit_tests: $(UNIT_OBJECTS)
	@echo "  LINK $(@F)"
	@$(CXX) -static -o $@ $^

$(OUT)/unit/%.o: %.cpp
	@mkdir -p $(@D)
	@echo "  CXX  $<"
	@$(CXX) $(COMMON) -O3 -DNDEBUG -fno-exceptions -fno-rtti -c $< -o $@

-include $(UNIT_OBJECTS:.o=.d)
