#ifndef LUMORA_BOARDS_UTILS_FX3_RAM_LOADER_H
#define LUMORA_BOARDS_UTILS_FX3_RAM_LOADER_H

// Loading a firmware image into the RAM of a controller that runs its USB
// boot loader, then starting it.

#include <libusb.h>

#include <cstdint>
#include <vector>

#include "log/progress_observer.h"

class LoadApplicativeFirmwareToFx3RAM {
public:
    LoadApplicativeFirmwareToFx3RAM() = delete;

    // Largest image the boot loader accepts, and the size of the image buffer.
    static constexpr int max_image_size = 0x80000;

    // Checks the boot image file's header and reads it into `buffer` (at least
    // max_image_size bytes). Stores the I2C EEPROM size selected by the control
    // byte into `i2c_eeprom_size` when it is not null. Returns the number of
    // bytes read, -1 to -6 when a file or header check fails, or 0 when the
    // file yields no usable byte (empty, a directory, a read error).
    static int read_firmware_image(const char* path, unsigned char* buffer, int* i2c_eeprom_size);

    // Writes `length` bytes at `address` in 2,048-byte requests. Returns 0
    // when every request was accepted in full, -1 at the first that was not.
    static int ram_write(libusb_device_handle* handle, const unsigned char* data, std::uint32_t address,
                         int length);

    // Reads the boot image file once and checks all of it, header and records,
    // before anything is sent. Returns 0 with the file's bytes in `image`, or
    // -2 (file refused), -4 (checksum mismatch), -5 (malformed records).
    static int read_boot_image(const char* path, std::vector<unsigned char>& image);

    // Downloads every section of an image already in memory (as read_boot_image
    // gives it) and starts it at its entry address. The records are checked again
    // first. Returns 0, -3 (RAM write failed), -4 or -5 (refused, nothing sent),
    // -7 (the start request refused: the controller stays in its boot loader),
    // boot_download_stopped (a stop request came before the next request).
    // `progress`, when given, hears how far into the image the download has got,
    // and is interrupted before each line the download prints.
    static int download_image_to_ram(libusb_device_handle* handle, const std::vector<unsigned char>& image,
                                     const Lumora::ProgressObserver* progress = nullptr);

    // read_boot_image, then download_image_to_ram. Returns 0, -2, -3, -4, -5 or -7.
    static int download_to_ram(libusb_device_handle* handle, const char* path);
};

#endif
