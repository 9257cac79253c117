# Removes the files `cmake --install` put in place, as its manifest lists them.
#   cmake -DMANIFEST=<build>/install_manifest.txt -DROOT=<DESTDIR><PREFIX> -P uninstall.cmake
# The manifest holds the paths as written, DESTDIR included. Every one must lie
# below ROOT, or nothing is removed: a manifest left by an install with another
# DESTDIR or PREFIX would otherwise take files from a place nobody asked about.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from this build folder")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  cmake_path(IS_PREFIX ROOT "${path}" NORMALIZE below_root)
  if(NOT below_root)
    message(FATAL_ERROR "${MANIFEST} lists ${path}, which is not below ${ROOT}: it records an "
                        "install with another DESTDIR or PREFIX; nothing removed")
  endif()
endforeach()
foreach(path IN LISTS installed)
  message(STATUS "remove ${path}")
  file(REMOVE "${path}")
endforeach()
