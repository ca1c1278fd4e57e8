# Debian packages, one per install component (`make package` builds them in
# build-package/):
#   lumora-cx3-updater    the updater, its udev rule and manual page: what an
#                         operator installs on a factory or lab machine
#   lumora-virtual-board  the emulated-board runner, for dry runs without a
#                         board; apart, so that operators do not pull umockdev
#   liblumora-flash-dev   the board access libraries for programs of one's own
# Runtime dependencies come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora-cx3-updater)
set(CPACK_PACKAGE_VENDOR Lumora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(LUMORA_PACKAGE_CONTACT "Lumora camera board tools" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${LUMORA_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater development)
if(TARGET lumora-virtual-board)
  list(APPEND CPACK_COMPONENTS_ALL runner)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME lumora-cx3-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst")
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
  "firmware updater for Lumora USB 3 camera boards
lumora_cx3_updater programs the controller firmware or the FPGA bitstream into
the SPI flash of a Lumora camera board, loads a boot image into the RAM of its
CX3/FX3 USB controller to recover it, and writes or reads the board serial
number. A udev rule gives the logged-in local user access to the boards.")

set(CPACK_DEBIAN_RUNNER_PACKAGE_NAME lumora-virtual-board)
set(CPACK_DEBIAN_RUNNER_PACKAGE_SECTION devel)
# The command runs with libumockdev-preload, which shlibdeps cannot see.
set(CPACK_DEBIAN_RUNNER_PACKAGE_DEPENDS umockdev)
set(CPACK_DEBIAN_RUNNER_PACKAGE_RECOMMENDS lumora-cx3-updater)
set(CPACK_DEBIAN_RUNNER_DESCRIPTION
  "emulated Lumora camera board for dry runs of lumora_cx3_updater
lumora-virtual-board runs a command with an emulated camera board plugged in:
the real libusb in the command talks to a model of the board, its two SPI
flashes, EEPROM and boot loader RAM. It loads and saves flash and EEPROM
images, injects faults and records every control transfer, so that scripts
built around lumora_cx3_updater can be tried without hardware.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liblumora-flash-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The CMake package finds libusb through pkg-config.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libusb-1.0-0-dev, pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "board access libraries for Lumora camera boards (static)
The libraries behind lumora_cx3_updater, over libusb-1.0: SPI flash
programming (command sets, sector primitives, image and serial record
writers), I2C EEPROM access, the boot-image RAM loader and the log facility,
whose threshold and output a program sets itself. find_package(LumoraFlash)
gives the CMake targets Lumora::lumora_flash, Lumora::lumora_i2c_eeprom,
Lumora::lumora_fx3_boot, Lumora::lumora_log and Lumora::lumora_usb with their
headers.")

include(CPack)
