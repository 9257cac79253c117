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

# Build both programs and show them at work on real files.
demo: all
	@sh tools/demo.sh $(BUILD)

# Build everything, warnings fatal, and run the whole test suite.
check: all
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# Install both programs (0755) and their manual pages (0644) under
# $(DESTDIR)$(PREFIX), using the install program just built. Only the two
# programs are built here, and an existing build folder keeps its settings.
install: programs
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/install $(DESTDIR)$(PREFIX)/bin/daemon \
	      $(DESTDIR)$(PREFIX)/share/man/man1/install.1 $(DESTDIR)$(PREFIX)/share/man/man8/daemon.8

# The Debian package (installs under /opt/sysutils), left in $(BUILD).
package: programs
	cd $(BUILD) && cpack -G DEB

programs:
	test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	cmake --build $(BUILD) -j$(JOBS) --target install_program daemon_program

# Each fuzz target under libFuzzer, ASan and UBSan for a bounded time (build-fuzz).
.PHONY: fuzz check-sanitize
fuzz:
	fuzz/run

# The whole suite once more, everything built with ASan and UBSan (build-sanitize).
check-sanitize:
	cmake -S . -B build-sanitize -DSANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j$(JOBS)
	cd build-sanitize && ctest --output-on-failure -j$(JOBS)
