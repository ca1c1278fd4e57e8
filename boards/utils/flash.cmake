# SPI flash programming: command sets, sector primitives, image and serial
# writers, auxiliary read-back and dump operations.
add_library(lumora_flash STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flash_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_cmd.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_image.cc
  ${CMAKE_CURRENT_LIST_DIR}/flash_aux.cc)
target_link_libraries(lumora_flash PUBLIC lumora_log PkgConfig::LIBUSB)
