#ifndef LUMORA_DEVICES_OTHERS_I2C_EEPROM_H
#define LUMORA_DEVICES_OTHERS_I2C_EEPROM_H

// The board's I2C EEPROM, reached through vendor requests that the
// controller firmware turns into I2C transactions. Writes stay inside one
// page and reads inside the memory, so that the EEPROM's address counter
// never rolls over. Every request has the time limit of usb::control_transfer;
// on a board already lost (usb/link_state.h) each operation returns -1 at
// once, sending and logging nothing: the loss was reported where it was found.

#include <libusb.h>

#include <cstdint>
#include <vector>

class I2cEeprom {
public:
    explicit I2cEeprom(std::uint8_t device_address);

    // -1 when the request failed, otherwise the driver's status byte (0: no error).
    int get_status(libusb_device_handle* handle);

    // Writes `data` (at most one page, not crossing a 256-byte page) at
    // `address`. 0 on success, -1 on any failure.
    int write(libusb_device_handle* handle, std::uint32_t address, std::vector<unsigned char>& data);

    // Reads `count` bytes from `address` into `buffer`, resized to `count`.
    // 0 on success, -1 on failure. A short transfer succeeds, the bytes not
    // delivered left at zero; `received`, when given, tells how many came.
    int read(libusb_device_handle* handle, std::uint32_t address, std::vector<unsigned char>& buffer,
             unsigned int count, unsigned int* received = nullptr);

    std::uint8_t device_address;  // 7-bit form, sent unshifted
    std::uint32_t max_address;
    std::uint32_t total_size;     // shown in the read overflow report only
    std::uint16_t page_size;
};

#endif
