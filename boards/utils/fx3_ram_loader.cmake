# Boot loader RAM download: boot image checks, section download, start request.
add_library(lumora_fx3_boot STATIC
  ${CMAKE_CURRENT_LIST_DIR}/boot_loader_lines.cc
  ${CMAKE_CURRENT_LIST_DIR}/fx3_boot_image.cc
  ${CMAKE_CURRENT_LIST_DIR}/fx3_ram_loader.cc)
target_include_directories(lumora_fx3_boot PUBLIC $<BUILD_INTERFACE:${LUMORA_SOURCE_ROOT}>)
target_link_libraries(lumora_fx3_boot PUBLIC lumora_log lumora_usb lumora_image_file PkgConfig::LIBUSB)

if(LUMORA_BUILD_TESTS)
  lumora_add_test(fx3_ram_loader_test EMULATED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx3_ram_loader_test.cc
    LIBS lumora_fx3_boot virtual_board_gtest)
endif()
