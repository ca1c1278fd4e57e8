/*
 * Opens the board by its USB identifiers through libusb, writes eight bytes to its EEPROM, reads
 * them back and reports whether both agree. use_board owns the libusb context and the device
 * handle; round_trip only borrows the handle.
 */
#include "devices/others/i2c_eeprom.h"

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "library_uses.h"

namespace {

// The camera board HOLM as the virtual board plugs it in by default, with
// its EEPROM at I2C address 0x5e.
constexpr std::uint16_t board_vendor = 0x04B4;
constexpr std::uint16_t board_product = 0x00F5;
constexpr std::uint8_t board_eeprom = 0x5E;

bool round_trip(libusb_device_handle* handle) {
    I2cEeprom eeprom(board_eeprom);
    std::vector<unsigned char> written{0x4C, 0x75, 0x6D, 0x6F, 0x72, 0x61, 0x00, 0x01};
    std::vector<unsigned char> read;
    // A failed write skips the read, and `done` then makes the result false whatever `read` holds.
    const bool done = eeprom.write(handle, 0x100, written) == 0 && eeprom.read(handle, 0x100, read, 8) == 0;
    std::printf("board: EEPROM bytes 0x100..0x107 written and read back %s\n",
                done && read == written ? "alike" : "differ");
    return done && read == written;
}

}  // namespace

bool use_board() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return false;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, board_vendor, board_product);
    const bool found = handle != nullptr;
    // The && keeps a null handle away from round_trip.
    const bool alike = found && round_trip(handle);
    // libusb wants the handle closed before its context is released.
    if (found) libusb_close(handle);
    libusb_exit(context);
    if (!found) std::printf("board: no board 04b4:00f5 on the bus\n");
    return alike;
}
