# I2C EEPROM access through the controller firmware's vendor requests.
add_library(lumora_i2c_eeprom STATIC ${CMAKE_CURRENT_LIST_DIR}/i2c_eeprom.cc)
target_include_directories(lumora_i2c_eeprom PUBLIC $<BUILD_INTERFACE:${LUMORA_SOURCE_ROOT}>)
target_link_libraries(lumora_i2c_eeprom PUBLIC lumora_log lumora_usb PkgConfig::LIBUSB)

if(LUMORA_BUILD_TESTS)
  lumora_add_test(i2c_eeprom_test EMULATED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/i2c_eeprom_test.cc
    LIBS lumora_i2c_eeprom virtual_board_gtest)
endif()
