# How each program is made: a static core library holding everything but
# main(), so the tests can link the routines directly, and the executable
# built from main.cpp on top of it.

# The programs carry no exceptions or RTTI: errors end the process where they happen.
# Both are single-threaded: a function's static is set up without the
# thread-safe guard, whose library code would bring in the exception runtime
# and its start-up allocation (three system calls in every run).
set(PROGRAM_COMPILE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
# Only the C library may be a run-time dependency.
set(PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc)

# add_program(<name> <core source>...)
# Makes <name>_core from the sources listed and <name>_program from main.cpp
# in the calling folder; the executable's file is called <name>. The targets
# are not called <name> itself because "install" is a reserved target name.
function(add_program name)
  set(core ${name}_core)
  add_library(${core} STATIC ${ARGN})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${core} PUBLIC platform)
  target_compile_options(${core} PRIVATE ${PROGRAM_COMPILE_OPTIONS})

  set(program ${name}_program)
  add_executable(${program} main.cpp)
  set_target_properties(${program} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${program} PRIVATE ${core})
  target_compile_options(${program} PRIVATE ${PROGRAM_COMPILE_OPTIONS})
  target_link_options(${program} PRIVATE ${PROGRAM_LINK_OPTIONS})
endfunction()
