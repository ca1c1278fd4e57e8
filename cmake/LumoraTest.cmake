include(GoogleTest)

# lumora_add_test(NAME SOURCES... LIBS ... [EMULATED] [TIMEOUT SECONDS])
#   A GoogleTest program whose cases are registered with CTest one by one.
#   With EMULATED, the program talks to the virtual board: it runs under
#   umockdev-wrapper so that libusb sees the emulated sysfs and device nodes.
#
#   TIMEOUT is the most any one case of the program may take, a few times its
#   normal time (default 15 s): a hang then fails as that case, at once,
#   instead of holding up the whole run. LUMORA_TEST_TIMEOUT_SCALE multiplies
#   it for slower builds (the sanitizers).
#
#   Every case gets LUMORA_BINARY_DIR, where the runner and the updater are.
#   Only one variable can pass this way (test discovery splits a list), so a
#   sanitizer build sets ASAN_OPTIONS for the whole ctest run instead.
set(LUMORA_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit (slower builds)")

# The test programs' own code is compiled without optimisation or debug
# information: it is most of the build's time, and a case spends its time in
# the product and the virtual board, which keep the build type's flags.
set(LUMORA_TEST_CODE_OPTIONS -O0 -g0)

# The virtual board and the other libraries only the tests use keep the
# build type's optimisation (the emulation runs in every case) but only line
# tables of debug information, which still name file and line in a backtrace
# or a sanitizer report: full debug information was a fifth or more of their
# compile time. Only RelWithDebInfo has it at all: Release stays without.
set(LUMORA_TEST_SUPPORT_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)

# GoogleTest, GoogleMock and the standard headers most tests include, parsed
# once into a precompiled header that every test program reuses: parsing
# them took a second of every test unit, most of a small one's compile time.
# A test unit still includes what it uses; the precompiled header only makes
# that cheap. The compiler takes it only where the flags match, so every test
# program compiles with the same options (LUMORA_TEST_CODE_OPTIONS) as the
# holder target below.
set(LUMORA_TEST_PRECOMPILED_HEADERS
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <optional>
  <regex> <sstream> <string> <thread> <vector>)

# The holder of that precompiled header: an object library of one empty
# unit, created with the first test so that it gets every compile option the
# build adds before its targets (the sanitizers, the fuzzers' coverage).
function(lumora_test_precompiled_headers_holder)
  set(holder lumora_test_precompiled_headers)
  if(NOT TARGET ${holder})
    set(unit ${CMAKE_BINARY_DIR}/${holder}.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT "// Only for its precompiled header.\n")
    add_library(${holder} OBJECT ${unit})
    target_compile_options(${holder} PRIVATE ${LUMORA_TEST_CODE_OPTIONS})
    target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(${holder} PRIVATE ${LUMORA_TEST_PRECOMPILED_HEADERS})
    lumora_test_compiler_launcher(${holder})
  endif()
endfunction()

# ccache keeps a unit compiled with a precompiled header only when its
# sloppiness allows for one (it cannot see the macros a precompiled header
# was made with); without, every test unit would miss the cache.
function(lumora_test_compiler_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

function(lumora_add_test name)
  cmake_parse_arguments(ARG "EMULATED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 15)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${LUMORA_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LUMORA_TEST_CODE_OPTIONS})
  lumora_test_precompiled_headers_holder()
  target_precompile_headers(${name} REUSE_FROM lumora_test_precompiled_headers)
  lumora_test_compiler_launcher(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ARG_EMULATED)
    # Before discovery: gtest_discover_tests reads the emulator when it is called.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${UMOCKDEV_WRAPPER})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "LUMORA_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${timeout})
endfunction()
