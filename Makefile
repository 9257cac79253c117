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
# ASan reports (leaks included) go to files and fail the run, so that one from
# a detached daemon, whose standard error is /dev/null, is not lost; the folder
# is open to all because some tests run the programs as another user. UBSan
# stops the process at its first finding (-fno-sanitize-recover), which the
# tests see. A report that holds nothing but LeakSanitizer's "Unable to get
# registers from thread" comes from a program that a test killed with SIGKILL
# (the kill tests do so at random moments) while the leak check was stopping
# it: the check never ran, so there is no finding in it, and it is dropped.
# No -Werror here: gcc 12 gives false maybe-uninitialized warnings
# under the sanitizers.
SANITIZER_REPORTS = $(CURDIR)/build-sanitize/reports
check-sanitize:
	cmake -S . -B build-sanitize -DSANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j$(JOBS)
	rm -rf $(SANITIZER_REPORTS) && mkdir -m 1777 $(SANITIZER_REPORTS)
	cd build-sanitize && status=0 && \
	    ASAN_OPTIONS=log_path=$(SANITIZER_REPORTS)/asan UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure --no-tests=error -j$(JOBS) || status=$$?; \
	    for report in $(SANITIZER_REPORTS)/*; do \
	        [ -e "$$report" ] && ! grep -qv 'Unable to get registers from thread' "$$report" && \
	            echo "not a finding (killed during its leak check): $$report" && rm -f "$$report"; \
	    done; \
	    if [ -n "$$(ls -A $(SANITIZER_REPORTS))" ]; then cat $(SANITIZER_REPORTS)/*; exit 1; fi; \
	    exit $$status

# Every C and C++ file in the tree must match .clang-format.
.PHONY: format format-check
FORMATTED_FILES = $(shell git ls-files '*.cpp' '*.h' '*.c')
format:
	clang-format -i $(FORMATTED_FILES)
format-check:
	@clang-format --dry-run -Werror $(FORMATTED_FILES)
