include(GoogleTest)

# lumora_add_test(NAME SOURCES... LIBS ... [EMULATED])
#   A GoogleTest program whose cases are registered with CTest one by one.
#   With EMULATED, the program talks to the virtual board: it runs under
#   umockdev-wrapper so that libusb sees the emulated sysfs and device nodes.
#
#   Every case gets LUMORA_BINARY_DIR, where the runner and the updater are.
#   Only one variable can pass this way (test discovery splits a list), so a
#   sanitizer build sets ASAN_OPTIONS for the whole ctest run instead.
function(lumora_add_test name)
  cmake_parse_arguments(ARG "EMULATED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ARG_EMULATED)
    # Before discovery: gtest_discover_tests reads the emulator when it is called.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${UMOCKDEV_WRAPPER})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    PROPERTIES ENVIRONMENT "LUMORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
