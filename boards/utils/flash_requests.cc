/*
 * Turns each flash operation into one vendor control transfer, with the request code and sector
 * length taken from the given FlashCmd. The transfer's result is returned unchanged, so retrying
 * and waiting for the flash to be ready are left to the caller.
 */
#include "boards/utils/flash_requests.h"

#include <cstdint>

#include "boards/utils/flash_read_capture.h"
#include "usb/control_request.h"
#include "usb/phase_time.h"

namespace flash_requests {
namespace {

// bmRequestType: vendor request to the device, device to host / host to device.
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint16_t kEraseValue = 1;

// Only the low 16 bits of an index reach the device.
std::uint16_t w_index(int index) { return static_cast<std::uint16_t>(index); }

// The size must fit in 16 bits: 65536 would be sent as 0.
std::uint16_t w_length(const FlashCmd& commands) { return static_cast<std::uint16_t>(commands.sector_size); }

}  // namespace

int read_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data) {
    const usb::PhaseClock clock(usb::Phase::reading);
    const int result =
        usb::control_transfer(handle, kVendorIn, commands.read_request, 0, w_index(sector), data, w_length(commands));
    // Passed on even when negative or short, so that a capture stops counting an earlier read of
    // this sector.
    FlashReadCapture::note_sector_read(sector, data, result);
    return result;
}

int write_sector(libusb_device_handle* handle, const FlashCmd& commands, int sector, unsigned char* data) {
    const usb::PhaseClock clock(usb::Phase::writing);
    return usb::control_transfer(handle, kVendorOut, commands.write_request, 0, w_index(sector), data,
                                 w_length(commands));
}

// The index counts erase blocks, not sectors: with 4096-byte sectors and 65536-byte blocks, sector
// 35 lies in block 2.
int erase_sector(libusb_device_handle* handle, const FlashCmd& commands, int erase_sector) {
    const usb::PhaseClock clock(usb::Phase::erasing);
    return usb::control_transfer(handle, kVendorOut, commands.erase_request, kEraseValue, w_index(erase_sector),
                                 nullptr, 0);
}

// The status byte means something only when 1 is returned.
int read_status(libusb_device_handle* handle, const FlashCmd& commands, unsigned char& status) {
    const usb::PhaseClock clock(usb::Phase::waiting);
    return usb::control_transfer(handle, kVendorIn, commands.status_request, 0, 0, &status, 1);
}

}  // namespace flash_requests
