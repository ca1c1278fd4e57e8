# SPI flash programming: command sets, sector primitives, image and serial
# writers, auxiliary read-back and dump operations.
add_library(lumora_flash STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flash_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_read_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_busy_limit.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_poll_pacing.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_cmd.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_image.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_block_rewrite.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_kept_bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_retry.cc
  ${CMAKE_CURRENT_LIST_DIR}/sector_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_aux.cc
  ${CMAKE_CURRENT_LIST_DIR}/number_file.cc)
target_link_libraries(lumora_flash PUBLIC lumora_log lumora_usb lumora_image_file PkgConfig::LIBUSB)

if(LUMORA_BUILD_TESTS)
  lumora_add_test(flash_test EMULATED
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/flash_cmd_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/flash_image_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/flash_changed_blocks_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/flash_aux_test.cc
    LIBS lumora_flash virtual_board_gtest)
endif()
