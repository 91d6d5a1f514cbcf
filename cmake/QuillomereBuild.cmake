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

# qm_add_library(<name> SOURCES ... [DEPS ...])
# A static library of one subsystem, its headers addressed as "<folder>/<File>.h"
# from src/.
function(qm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
