#ifndef LUMORA_BOARDS_UTILS_FLASH_REQUESTS_H
#define LUMORA_BOARDS_UTILS_FLASH_REQUESTS_H

// The four vendor requests of a flash command set, one control transfer each,
// with the time limit of usb::control_transfer; nothing is sent once the board
// is lost. Each returns the bytes moved, or a negative libusb error code.
// Nothing is logged here.

#include <libusb.h>

#include "boards/utils/flash_cmd.h"

namespace flash_requests {

// `data` receives up to `sector_size` bytes.
int read_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data);
// Sends the `sector_size` bytes at `data`.
int write_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data);
int erase_sector(libusb_device_handle* handle, const FlashCmd& commands, int erase_sector);
// One status byte: 0 ready, anything else busy.
int read_status(libusb_device_handle* handle, const FlashCmd& commands, unsigned char& status);

}  // namespace flash_requests

#endif
