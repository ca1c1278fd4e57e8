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
#
# Under UndefinedBehaviorSanitizer (`make sanitize`) that code also leaves out
# the null and alignment checks (LUMORA_TEST_CODE_SANITIZER_OPTIONS): without
# optimisation they guard every pointer and reference the tests' templates
# touch, and made a test unit take half as long again to compile.
# AddressSanitizer still reports a null dereference there, and the product
# and the virtual board keep every check.
set(LUMORA_TEST_CODE_SANITIZER_OPTIONS "" CACHE STRING
  "Options for the test programs' own code in a sanitizer build (make sanitize sets them)")
set(LUMORA_TEST_CODE_OPTIONS -O0 -g0 ${LUMORA_TEST_CODE_SANITIZER_OPTIONS})

# GoogleTest, GoogleMock and the standard headers most tests include, in the
# precompiled header that every test program reuses. Its holder is created
# with the first test so that it gets every compile option the build adds
# before its targets (the sanitizers, the fuzzers' coverage); every test
# program compiles with the same options (LUMORA_TEST_CODE_OPTIONS).
set(LUMORA_TEST_PRECOMPILED_HEADERS
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <optional>
  <regex> <sstream> <string> <thread> <vector>)

function(lumora_add_test name)
  cmake_parse_arguments(ARG "EMULATED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 15)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${LUMORA_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/state_folder_per_test.cc)
  # A program's test files are compiled as one unit: they share most of what
  # they instantiate (fixtures, matchers, printers), which each unit would
  # otherwise generate again, and the precompiled header is loaded once. The
  # files keep distinct names in their anonymous namespaces.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_compile_options(${name} PRIVATE ${LUMORA_TEST_CODE_OPTIONS})
  lumora_precompiled_headers_holder(lumora_test_precompiled_headers
    HEADERS ${LUMORA_TEST_PRECOMPILED_HEADERS} OPTIONS ${LUMORA_TEST_CODE_OPTIONS} LIBS GTest::gmock GTest::gtest)
  lumora_reuse_precompiled_headers(${name} lumora_test_precompiled_headers)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ARG_EMULATED)
    # Before discovery: gtest_discover_tests reads the emulator when it is called.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${UMOCKDEV_WRAPPER})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "LUMORA_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${timeout})
endfunction()
