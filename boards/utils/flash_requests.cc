#include "boards/utils/flash_requests.h"

#include <cstdint>

namespace flash_requests {
namespace {

// bmRequestType: vendor request to the device, device to host / host to device.
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kVendorOut = 0x40;
constexpr unsigned int kNoTimeout = 0;
constexpr std::uint16_t kEraseValue = 1;

// Only the low 16 bits of an index reach the device.
std::uint16_t w_index(int index) { return static_cast<std::uint16_t>(index); }

std::uint16_t w_length(const FlashCmd& commands) { return static_cast<std::uint16_t>(commands.sector_size); }

}  // namespace

int read_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data) {
    return libusb_control_transfer(handle, kVendorIn, commands.read_request, 0, w_index(sector), data,
                                   w_length(commands), kNoTimeout);
}

int write_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data) {
    return libusb_control_transfer(handle, kVendorOut, commands.write_request, 0, w_index(sector), data,
                                   w_length(commands), kNoTimeout);
}

int erase_sector(libusb_device_handle* handle, const FlashCmd& commands, int erase_sector) {
    return libusb_control_transfer(handle, kVendorOut, commands.erase_request, kEraseValue,
                                   w_index(erase_sector), nullptr, 0, kNoTimeout);
}

int read_status(libusb_device_handle* handle, const FlashCmd& commands, unsigned char& status) {
    return libusb_control_transfer(handle, kVendorIn, commands.status_request, 0, 0, &status, 1, kNoTimeout);
}

}  // namespace flash_requests
