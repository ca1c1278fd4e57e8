# Coverage for libFuzzer and the address and undefined-behaviour checks, on
# every library the fuzz targets link. Included before any target is defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LUMORA_BUILD_FUZZERS needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
endif()
if(NOT LUMORA_BUILD_TESTS)
  message(FATAL_ERROR "LUMORA_BUILD_FUZZERS needs LUMORA_BUILD_TESTS: the boot image target answers through the board model")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
