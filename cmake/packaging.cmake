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

# Runs at install time. DESTDIR may be relative, as with
# `make install DESTDIR=tmp`; it is then taken from the working directory.
# With --strip (or CPACK_STRIP_FILES) the programs go through install -s.
install(CODE "
  set(tool \"$<TARGET_FILE:install_program>\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  if(NOT EXISTS \"\${tool}\" OR NOT EXISTS \"$<TARGET_FILE:daemon_program>\")
    message(FATAL_ERROR \"build the programs first: cmake --build ${CMAKE_BINARY_DIR} --target install_program daemon_program\")
  endif()
  set(strip_option)
  if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"${CMAKE_STRIP}\")
    set(strip_option -s)
    set(ENV{STRIPBIN} \"${CMAKE_STRIP}\")
  endif()
  function(run_install)
    string(REPLACE \";\" \" \" shown \"\${ARGN}\")
    message(STATUS \"install \${shown}\")
    execute_process(COMMAND \"\${tool}\" \${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"install \${shown}: exit status \${status}\")
    endif()
  endfunction()
  run_install(-d -m 755 \"\${dest}/bin\" \"\${dest}/share/man/man1\" \"\${dest}/share/man/man8\")
  run_install(\${strip_option} -m 755
    \"$<TARGET_FILE:install_program>\" \"$<TARGET_FILE:daemon_program>\" \"\${dest}/bin\")
  run_install(-m 644 \"${PROJECT_SOURCE_DIR}/install/install.1\" \"\${dest}/share/man/man1\")
  run_install(-m 644 \"${PROJECT_SOURCE_DIR}/daemon/daemon.8\" \"\${dest}/share/man/man8\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
    \"\${dest}/bin/install\" \"\${dest}/bin/daemon\"
    \"\${dest}/share/man/man1/install.1\" \"\${dest}/share/man/man8/daemon.8\")
")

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
