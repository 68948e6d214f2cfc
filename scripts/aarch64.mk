# The cross-compiled AArch64 builds, run by scripts/aarch64 from the repository root with
# CXX (the cross compiler), PYTHON_INCLUDE (the arm64 CPython headers) and OUT (the build folder).
# The flags follow CMakeLists.txt: the unit runner as its TARVIX_UNIT_TESTS branch builds it, the
# module with the same code generation at -O2.

WARNINGS := -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wimplicit-fallthrough
COMMON := -std=c++20 -Isrc -isystem $(PYTHON_INCLUDE) -isystem $(dir $(PYTHON_INCLUDE)) -MMD -MP $(WARNINGS)
MODULE_NAME := tarvix.cpython-314-aarch64-linux-gnu.so

UNIT_OBJECTS := $(patsubst %.cpp,$(OUT)/unit/%.o,$(wildcard tests/cpp/*.cpp) src/de/validator.cpp)
MODULE_OBJECTS := $(patsubst %.cpp,$(OUT)/module/%.o,$(wildcard src/*/*.cpp))

.PHONY: unit module
unit: $(OUT)/tarvix_unit_tests
module: $(OUT)/$(MODULE_NAME) $(OUT)/tarvix.pyi

# Static, so that the emulator runs it without a library root.
$(OUT)/tarvix_unit_tests: $(UNIT_OBJECTS)
	@echo "  LINK $(@F)"
	@$(CXX) -static -o $@ $^

$(OUT)/unit/%.o: %.cpp
	@mkdir -p $(@D)
	@echo "  CXX  $<"
	@$(CXX) $(COMMON) -O3 -DNDEBUG -fno-exceptions -fno-rtti -c $< -o $@

$(OUT)/$(MODULE_NAME): $(MODULE_OBJECTS)
	@echo "  LINK $(@F)"
	@$(CXX) -shared -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -o $@ $^

# The type stub sits beside the module, as in the wheel.
$(OUT)/tarvix.pyi: src/tarvix.pyi
	@cp $< $@

$(OUT)/module/%.o: %.cpp
	@mkdir -p $(@D)
	@echo "  CXX  $<"
	@$(CXX) $(COMMON) -O2 -DNDEBUG -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden \
		-fvisibility-inlines-hidden -fno-semantic-interposition -c $< -o $@

-include $(UNIT_OBJECTS:.o=.d) $(MODULE_OBJECTS:.o=.d)
