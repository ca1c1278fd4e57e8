# What `cmake --install` puts where (prefix: CMAKE_INSTALL_PREFIX or --prefix),
# in three components that the Debian packages follow:
#   updater      lumora_cx3_updater, its udev rule, its manual page, the README
#   runner       lumora-virtual-board, so that a lab can dry-run its scripts
#                without a board (built only with LUMORA_BUILD_TESTS)
#   development  the flash library, its header, the three static libraries it
#                links and a CMake package: find_package(LumoraFlash)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Relative to the prefix: udev reads both /usr/lib/udev/rules.d and
# /usr/local/lib/udev/rules.d, so the default prefixes work as they are.
set(LUMORA_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING "Where the udev rule is installed")
set(LUMORA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/LumoraFlash")
set(LUMORA_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")

# --- updater ---------------------------------------------------------------

install(TARGETS lumora_cx3_updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(FILES ${LUMORA_PACKAGING_DIR}/60-lumora-cx3-updater.rules
        DESTINATION ${LUMORA_INSTALL_UDEVRULESDIR} COMPONENT updater)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumora-cx3-updater COMPONENT updater)

# Debian ships manual pages compressed, without a time stamp in the gzip header.
find_program(LUMORA_GZIP gzip REQUIRED)
set(LUMORA_MANUAL_PAGE "${CMAKE_CURRENT_BINARY_DIR}/lumora_cx3_updater.1")
add_custom_command(
  OUTPUT ${LUMORA_MANUAL_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${LUMORA_PACKAGING_DIR}/lumora_cx3_updater.1 ${LUMORA_MANUAL_PAGE}
  COMMAND ${LUMORA_GZIP} -9 -n -f ${LUMORA_MANUAL_PAGE}
  DEPENDS ${LUMORA_PACKAGING_DIR}/lumora_cx3_updater.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(lumora_manual_page ALL DEPENDS ${LUMORA_MANUAL_PAGE}.gz)
install(FILES ${LUMORA_MANUAL_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)

# --- runner ----------------------------------------------------------------

if(TARGET lumora-virtual-board)
  install(TARGETS lumora-virtual-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runner)
endif()

# --- development -----------------------------------------------------------

# The flash library is static: a consumer links the log, SDK base and USB request
# libraries behind it too, so they are installed and exported with it. The header sits
# under include/lumora so that consumers keep writing "boards/utils/flash_cmd.h".
install(TARGETS lumora_flash lumora_image_file lumora_log lumora_sdk_base lumora_usb
        EXPORT LumoraFlashTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora)
install(FILES ${PROJECT_SOURCE_DIR}/boards/utils/flash_cmd.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora/boards/utils COMPONENT development)
install(EXPORT LumoraFlashTargets NAMESPACE Lumora::
        DESTINATION ${LUMORA_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${LUMORA_PACKAGING_DIR}/LumoraFlashConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/LumoraFlashConfig.cmake
  INSTALL_DESTINATION ${LUMORA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LumoraFlashConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LumoraFlashConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/LumoraFlashConfigVersion.cmake
        DESTINATION ${LUMORA_INSTALL_CMAKEDIR} COMPONENT development)

# Everything the install rules above copy, and nothing else: the package build
# makes only this, not the tests.
add_custom_target(lumora_installables)
add_dependencies(lumora_installables lumora_cx3_updater lumora_manual_page lumora_flash lumora_image_file lumora_log
  lumora_sdk_base lumora_usb)
if(TARGET lumora-virtual-board)
  add_dependencies(lumora_installables lumora-virtual-board)
endif()

if(LUMORA_BUILD_TESTS)
  lumora_add_test(udev_rule_test
    SOURCES ${LUMORA_PACKAGING_DIR}/udev_rule_test.cc
    LIBS lumora_front_end)
  target_compile_definitions(udev_rule_test PRIVATE
    LUMORA_UDEV_RULE_FILE="${LUMORA_PACKAGING_DIR}/60-lumora-cx3-updater.rules")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/LumoraPackage.cmake)
