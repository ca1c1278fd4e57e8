# What `cmake --install` puts where (prefix: CMAKE_INSTALL_PREFIX or --prefix),
# in three components that the Debian packages follow:
#   updater      lumora_cx3_updater, its udev rule, its manual page, the README,
#                the JSON Schema of its results
#   runner       lumora-virtual-board, the library it preloads into its command
#                and its manual page, so that a lab can
#                dry-run its scripts without a board (built only with
#                LUMORA_BUILD_TESTS)
#   development  the static libraries of the flash programming, the I2C EEPROM
#                access, the boot-image loader, the log facility (with the SDK
#                base library under it) and the vendor requests they send, their
#                headers and a CMake package: find_package(LumoraFlash)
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
# The schema of the objects of --json and --record, for the scripts that read them.
install(FILES ${PROJECT_SOURCE_DIR}/firmware_updater/lumora-cx3-updater-result.schema.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lumora-cx3-updater COMPONENT updater)

# Debian ships manual pages compressed, without a time stamp in the gzip header.
find_program(LUMORA_GZIP gzip REQUIRED)
add_custom_target(lumora_manual_pages ALL)
function(lumora_manual_page page component)
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${LUMORA_PACKAGING_DIR}/${page} ${CMAKE_CURRENT_BINARY_DIR}/${page}
    COMMAND ${LUMORA_GZIP} -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/${page}
    DEPENDS ${LUMORA_PACKAGING_DIR}/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  target_sources(lumora_manual_pages PRIVATE ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
lumora_manual_page(lumora_cx3_updater.1 updater)

# --- runner ----------------------------------------------------------------

if(TARGET lumora-virtual-board)
  install(TARGETS lumora-virtual-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runner)
  install(TARGETS lumora_preload LIBRARY DESTINATION ${LUMORA_RUNNER_PRELOAD_DIR} COMPONENT runner)
  lumora_manual_page(lumora-virtual-board.1 runner)
endif()

# --- development -----------------------------------------------------------

# Each library's public headers, kept as a file set of its target: installed
# under include/lumora with their paths ("boards/utils/flash_cmd.h"), that
# directory in the exported target's include path, and each header compiled
# on its own to prove that it includes what it needs.
set(LUMORA_LIBRARIES lumora_flash lumora_image_file lumora_i2c_eeprom lumora_fx3_boot lumora_log lumora_sdk_base lumora_usb)
# The headers use C++20 (concepts), so each target asks a program
# that uses it for that standard; position-independent, the libraries also go
# into a shared library of one's own.
set_target_properties(${LUMORA_LIBRARIES} PROPERTIES POSITION_INDEPENDENT_CODE ON)
foreach(library IN LISTS LUMORA_LIBRARIES)
  target_compile_features(${library} PUBLIC cxx_std_20)
endforeach()
# Whether a header includes what it needs does not depend on instrumentation:
# `make sanitize` leaves that check to the plain build.
option(LUMORA_VERIFY_HEADER_SETS "Compile each public header on its own" ON)
function(lumora_public_headers target)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${ARGN})
  set_target_properties(${target} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ${LUMORA_VERIFY_HEADER_SETS})
endfunction()
lumora_public_headers(lumora_flash boards/utils/flash_cmd.h boards/utils/kept_bytes_guard.h)
lumora_public_headers(lumora_i2c_eeprom devices/others/i2c_eeprom.h)
lumora_public_headers(lumora_fx3_boot boards/utils/fx3_ram_loader.h)
lumora_public_headers(lumora_log log/logging.h log/logging_operation.h log/prefix_format.h log/progress_line.h
                      log/progress_observer.h log/progress_rows.h log/log_progress_line.h)
lumora_public_headers(lumora_sdk_base
  sdk_base/log_options.h sdk_base/log_level.h sdk_base/level_name.h sdk_base/concurrent_ostreambuf.h
  sdk_base/thread_log.h)
lumora_public_headers(lumora_usb usb/control_request.h usb/link_state.h usb/stop_request.h)

install(TARGETS ${LUMORA_LIBRARIES}
        EXPORT LumoraFlashTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora COMPONENT development
        # The same directory again for CMake before 3.23, which ignores file sets.
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora)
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
add_dependencies(lumora_installables lumora_cx3_updater lumora_manual_pages ${LUMORA_LIBRARIES})
if(LUMORA_VERIFY_HEADER_SETS)
  add_dependencies(lumora_installables all_verify_interface_header_sets)
endif()
if(TARGET lumora-virtual-board)
  add_dependencies(lumora_installables lumora-virtual-board lumora_preload)
endif()

if(LUMORA_BUILD_TESTS)
  if(LUMORA_VERIFY_HEADER_SETS)
    add_custom_target(lumora_public_header_check ALL)
    add_dependencies(lumora_public_header_check all_verify_interface_header_sets)
  endif()
  lumora_add_test(udev_rule_test
    SOURCES ${LUMORA_PACKAGING_DIR}/udev_rule_test.cc
    LIBS lumora_front_end)
  target_compile_definitions(udev_rule_test PRIVATE
    LUMORA_UDEV_RULE_FILE="${LUMORA_PACKAGING_DIR}/60-lumora-cx3-updater.rules")
  if(TARGET lumora-virtual-board)
    lumora_add_test(manual_page_test
      SOURCES ${LUMORA_PACKAGING_DIR}/manual_page_test.cc
      LIBS virtual_board_gtest)
    target_compile_definitions(manual_page_test PRIVATE LUMORA_PACKAGING_DIR="${LUMORA_PACKAGING_DIR}")
    add_dependencies(manual_page_test lumora_cx3_updater lumora-virtual-board)
  endif()
endif()
