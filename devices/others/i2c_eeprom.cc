#include "devices/others/i2c_eeprom.h"

#include <cstdint>
#include <iomanip>
#include <ios>

#include "log/logging.h"
#include "usb/control_request.h"
#include "usb/link_state.h"
#include "usb/phase_time.h"

namespace {

constexpr std::uint8_t write_request = 0xBA;
constexpr std::uint8_t read_request = 0xBB;
constexpr std::uint8_t status_request = 0xBC;
constexpr std::uint8_t vendor_out = 0x40;  // host to device, vendor, device
constexpr std::uint8_t vendor_in = 0xC0;   // device to host, vendor, device

// The EEPROM's own page: the roll-over test does not follow page_size.
constexpr std::uint32_t hardware_page_size = 256;
// Keeps bits 8 to 16 and clears the offset within the page: 0x12345 becomes 0x12300.
constexpr std::uint32_t hardware_page_mask = 0x1FF00;
// wLength is 16 bits wide.
constexpr unsigned int max_read_count = 0xFFFF;

// Bit 16 of the memory address travels in bit 0 of the device address.
std::uint16_t value_field(std::uint8_t device_address, std::uint32_t address) {
    // With device address 0x50, memory address 0x12345 gives 0x51 here and 0x2345 in the index
    // field. The bit can be told apart only if bit 0 of the device address is 0.
    return static_cast<std::uint16_t>(device_address | ((address >> 16) & 1));
}

std::uint16_t index_field(std::uint32_t address) { return static_cast<std::uint16_t>(address & 0xFFFF); }

// Zero counts as a failure as well as a negative code, so a write that moves no byte returns -1.
bool transfer_failed(int result) { return result <= 0; }

}  // namespace

I2cEeprom::I2cEeprom(std::uint8_t device_address)
    : device_address(device_address), max_address(0x1FFFF), total_size(1048568), page_size(256) {}

int I2cEeprom::get_status(libusb_device_handle* handle) {
    // A lost board was reported where it was found; asking it again would only repeat that.
    if (usb::link_lost(handle)) {
        return -1;
    }
    unsigned char status = 0;
    const usb::PhaseClock clock(usb::Phase::waiting);
    const int result = usb::control_transfer(handle, vendor_in, status_request, device_address, 0, &status, 1);
    if (transfer_failed(result)) {
        LUMORA_LOG(Error) << "I2C EEPROM status error:" << libusb_error_name(result);
        return -1;
    }
    if (status != 0) {
        LUMORA_LOG(Error) << Lumora::noSeparator << "I2C driver error code: 0x" << std::hex
                          << static_cast<unsigned int>(status);
    }
    return status;
}

int I2cEeprom::write(libusb_device_handle* handle, std::uint32_t address, std::vector<unsigned char>& data) {
    if (address > max_address) {
        LUMORA_LOG(Error) << Lumora::noSeparator << "I2C EEPROM address 0x" << std::hex << address
                          << " is out of range.";
        return -1;
    }
    if (data.size() > page_size) {
        LUMORA_LOG(Error) << Lumora::noSeparator << "I2C EEPROM page size cannot exceed " << page_size
                          << " bytes. (Found " << data.size() << ")";
        return -1;
    }
    if ((address & 0xFF) + data.size() > hardware_page_size) {
        const std::uint32_t page_base = address & hardware_page_mask;
        LUMORA_LOG(Error) << "I2C EEPROM data to write exceed page size (roll-over safety).";
        LUMORA_LOG(Info) << Lumora::noSeparator << "Selected page address: 0x" << std::hex << std::setw(5)
                         << std::setfill('0') << address;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Requested bytes count: " << data.size();
        LUMORA_LOG(Info) << Lumora::noSeparator << "Page base address:     0x" << std::hex << std::setw(5)
                         << std::setfill('0') << page_base;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Page max address:      0x" << std::hex << std::setw(5)
                         << std::setfill('0') << page_base + page_size - 1;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Page size:             " << page_size << " bytes";
        return -1;
    }

    if (usb::link_lost(handle)) {
        return -1;
    }
    const int size = static_cast<int>(data.size());
    const usb::PhaseClock clock(usb::Phase::writing);
    const int result = usb::control_transfer(handle, vendor_out, write_request, value_field(device_address, address),
                                             index_field(address), data.data(), static_cast<std::uint16_t>(size));
    if (transfer_failed(result)) {
        LUMORA_LOG(Error) << "I2C EEPROM write error:" << libusb_error_name(result);
        return -1;
    }
    if (result < size) {
        LUMORA_LOG(Error) << "I2C EEPROM write error. Not all bytes were received by the device.";
        return -1;
    }
    return get_status(handle) == 0 ? 0 : -1;
}

int I2cEeprom::read(libusb_device_handle* handle, std::uint32_t address, std::vector<unsigned char>& buffer,
                    unsigned int count, unsigned int* received) {
    if (received != nullptr) {
        *received = 0;
    }
    if (address > max_address) {
        LUMORA_LOG(Error) << Lumora::noSeparator << "I2C EEPROM address 0x" << std::hex << address
                          << " is out of range.";
        return -1;
    }
    // Summed wide, so that a huge count cannot wrap around and pass.
    if (std::uint64_t{address} + count > std::uint64_t{max_address} + 1) {
        LUMORA_LOG(Error) << "EEPROM data to read exceed memory size (roll-over safety).";
        LUMORA_LOG(Info) << Lumora::noSeparator << "Selected base address:           0x" << std::hex
                         << std::setw(5) << std::setfill('0') << address;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Requested bytes count:           " << count;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Memory max address:              0x" << std::hex
                         << std::setw(5) << std::setfill('0') << max_address;
        LUMORA_LOG(Info) << Lumora::noSeparator << "Memory size (from base address): " << max_address - address + 1
                         << " byte(s)";
        LUMORA_LOG(Info) << Lumora::noSeparator << "Memory total size:               " << total_size << " bytes";
        return -1;
    }
    if (count > max_read_count) {
        LUMORA_LOG(Error) << Lumora::noSeparator << "I2C EEPROM read count cannot exceed " << max_read_count
                          << " bytes in one request. (Found " << count << ")";
        return -1;
    }

    if (usb::link_lost(handle)) {
        return -1;
    }
    buffer.resize(count);
    const usb::PhaseClock clock(usb::Phase::reading);
    const int result = usb::control_transfer(handle, vendor_in, read_request, value_field(device_address, address),
                                             index_field(address), buffer.data(), static_cast<std::uint16_t>(count));
    if (result > 0) {
        if (received != nullptr) {
            *received = static_cast<unsigned int>(result);
        }
        return 0;
    }
    LUMORA_LOG(Error) << "I2C EEPROM read error:" << libusb_error_name(result);
    if (result == LIBUSB_ERROR_PIPE) {
        // A stall means the firmware's I2C driver failed: have its code logged.
        get_status(handle);
    }
    return -1;
}
