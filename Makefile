# Thin wrapper over CMake for the two set-up commands and the usual targets.
BUILD ?= build
JOBS ?= 2
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all demo check configure clean

all: configure
	cmake --build $(BUILD) -j$(JOBS)

configure:
	cmake -S . -B $(BUILD) -DWARNINGS_AS_ERRORS=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# Build both programs and show them at work on real files.
demo: all
	@sh tools/demo.sh $(BUILD)

# Build everything, warnings fatal, and run the whole test suite.
check: all
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# Each fuzz target under libFuzzer, ASan and UBSan for a bounded time (build-fuzz).
.PHONY: fuzz check-sanitize
fuzz:
	fuzz/run

# The whole suite once more, everything built with ASan and UBSan (build-sanitize).
check-sanitize:
	cmake -S . -B build-sanitize -DSANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j$(JOBS)
	cd build-sanitize && ctest --output-on-failure -j$(JOBS)
