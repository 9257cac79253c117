# Installing and packaging. Both programs and their manual pages are put in
# place by the freshly built install program itself, so `cmake --install`,
# `make install` and the Debian package all go through our own code.
#
# The Debian package installs under /opt/sysutils: the system already has an
# install program in /usr/bin, and a package that put another one first on
# everybody's PATH would change what every build on the machine runs.

set(SYSUTILS_PACKAGE_PREFIX /opt/sysutils)

# Installing needs just the two programs: without this, `cpack` and the
# install target would first build everything, the whole test suite included.
# The top Makefile's install and package targets build the programs first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# What runs at install time is install_programs.cmake.in, made into a script
# with this build's paths.
configure_file(${CMAKE_CURRENT_LIST_DIR}/install_programs.cmake.in install_programs.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install_programs.cmake
     INPUT ${CMAKE_CURRENT_BINARY_DIR}/install_programs.cmake.in)
install(SCRIPT ${CMAKE_BINARY_DIR}/install_programs.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sysutils)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file installer and daemon launcher")
set(CPACK_PACKAGE_DESCRIPTION
  "install copies files into place with their final owner, group, mode and file flags;\ndaemon detaches a command from the terminal and supervises it with a locked pid file.\nBoth are installed under ${SYSUTILS_PACKAGE_PREFIX}, beside the system's own tools.")
set(CPACK_PACKAGE_CONTACT "sysutils maintainers <sysutils@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${SYSUTILS_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Only the C library is needed at run time; dpkg-shlibdeps names its version.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()
include(CPack)
