# Thin wrapper over CMake for the two set-up commands and the usual targets.
BUILD ?= build
JOBS ?= 2
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all demo check configure clean install uninstall package programs

all: configure
	cmake --build $(BUILD) -j$(JOBS)

configure:
	cmake -S . -B $(BUILD) -DWARNINGS_AS_ERRORS=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# Build the two programs only (not the test suite) and show them at work on real files.
demo: programs
	@sh tools/demo.sh $(BUILD)

# Build everything, warnings fatal, and run the whole test suite.
# A build without GoogleTest has no tests, and that fails here rather than passing.
check: all
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

clean:
	rm -rf $(BUILD)

# Install both programs (0755) and their manual pages (0644) under
# $(DESTDIR)$(PREFIX), using the install program just built. Only the two
# programs are built here, and an existing build folder keeps its settings.
install: programs
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --prefix $(PREFIX)

# Remove what the last `make install` from this build folder put in place, as
# listed in its manifest; DESTDIR and PREFIX must be the ones it was given.
uninstall:
	cmake -DMANIFEST="$(abspath $(BUILD))/install_manifest.txt" \
	      -DROOT="$(if $(DESTDIR),$(abspath $(DESTDIR)))$(PREFIX)" -P cmake/uninstall.cmake

# The Debian package (installs under /opt/sysutils), left in $(BUILD).
package: programs
	cd $(BUILD) && cpack -G DEB

# The two programs and what they are built from, nothing of the test suite.
programs:
	test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) -j$(JOBS) --target install_program daemon_program

# Each fuzz target under libFuzzer, ASan and UBSan for a bounded time (build-fuzz).
.PHONY: fuzz check-sanitize
fuzz:
	fuzz/run

# The whole suite once more, everything built with ASan and UBSan (build-sanitize).
check-sanitize:
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" .ci/sanitize

# Every C and C++ file in the tree must match .clang-format.
.PHONY: format format-check
FORMATTED_FILES = $(shell git ls-files '*.cpp' '*.h' '*.c')
format:
	clang-format -i $(FORMATTED_FILES)
format-check:
	@clang-format --dry-run -Werror $(FORMATTED_FILES)
