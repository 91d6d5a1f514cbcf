# Project-wide build rules.

# ccache: CI builds a fresh clone on the same machine, so a cache outside the
# clone keeps rebuilds fast.
find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
endif()

# The WebRTC archive (libtg_owt.a) was built without NDEBUG and the layout of
# several of its classes depends on that macro. Any translation unit that sees
# its headers with NDEBUG defined disagrees with the library about object
# sizes and corrupts memory at run time. Rather than trusting every target to
# remember, NDEBUG is never defined anywhere in this project: assertions stay
# live in every build type.
foreach(flags_var
    CMAKE_C_FLAGS_RELEASE CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_C_FLAGS_MINSIZEREL
    CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
  string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " ${flags_var} "${${flags_var}}")
  set(${flags_var} "${${flags_var}}" CACHE STRING "" FORCE)
endforeach()
add_compile_options(-UNDEBUG)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Compile-time guard used by the WebRTC glue: fails the build if NDEBUG ever
# comes back through some other route.
add_compile_definitions(QM_NO_NDEBUG_GUARD=1)

# QM_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, QM_SANITIZE=thread with ThreadSanitizer; each in
# a build directory of its own (README). Only the project's own code is
# instrumented: Qt, GLib and the WebRTC archive are the distribution's.
# QM_SANITIZER_ENV is what tests run with (tests/CMakeLists.txt): the
# suppressions in tests/sanitize/ cover libraries only.
set(QM_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan + UBSan) or thread (TSan)")
set_property(CACHE QM_SANITIZE PROPERTY STRINGS "" address thread)
set(QM_SANITIZER_ENV "")
set(qm_suppressions ${PROJECT_SOURCE_DIR}/tests/sanitize)
if(QM_SANITIZE STREQUAL "address")
  # Any finding of UBSan stops the program, as an ASan finding does.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QM_SANITIZER_ENV
    ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
    LSAN_OPTIONS=suppressions=${qm_suppressions}/lsan.supp:print_suppressions=0
    UBSAN_OPTIONS=print_stacktrace=1)
elseif(QM_SANITIZE STREQUAL "thread")
  # Sees the project's threads and what they share. The WebRTC archive is not
  # instrumented: its own threads' reads and writes are invisible (a race
  # between them and the project's code is not reported), and only the
  # synchronisation it does through pthreads is seen. Qt's libraries are not
  # instrumented either; their mutexes are seen where the project locks them
  # (Qt's inline annotations), not inside Qt.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(QM_SANITIZER_ENV
    TSAN_OPTIONS=suppressions=${qm_suppressions}/tsan.supp:second_deadlock_stack=1:history_size=4:print_suppressions=0)
elseif(NOT QM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QM_SANITIZE must be empty, address or thread, not ${QM_SANITIZE}")
endif()

# qm_add_library(<name> SOURCES ... [DEPS ...])
# A static library of one subsystem, its headers addressed as "<folder>/<File>.h"
# from src/.
function(qm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
