#include "boards/utils/fx3_ram_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "boards/utils/fx3_boot_image.h"
#include "boards/utils/read_only_file.h"
#include "log/logging.h"
#include "usb/control_request.h"

namespace {

constexpr std::uint8_t boot_loader_request = 0xA0;
constexpr std::uint8_t vendor_out = 0x40;  // host to device, vendor, device
constexpr unsigned int boot_loader_timeout_ms = 5000;

constexpr unsigned char normal_firmware_with_checksum = 0xB0;

bool read_delivered(int fd, unsigned char* buffer, std::size_t count) {
    return ::read(fd, buffer, count) == static_cast<ssize_t>(count);
}

// Reads up to `count` bytes, going on after partial reads; stops at the end
// of the file or at an error. Returns how many bytes arrived.
int read_up_to(int fd, unsigned char* buffer, int count) {
    int total = 0;
    while (total < count) {
        const ssize_t got = ::read(fd, buffer + total, static_cast<std::size_t>(count - total));
        if (got <= 0) {
            break;
        }
        total += static_cast<int>(got);
    }
    return total;
}

int i2c_eeprom_size_for(unsigned char control) { return 1024 << ((control >> 1) & 7); }

BootLoaderRequest libusb_requests(libusb_device_handle* handle) {
    return [handle](std::uint16_t value, std::uint16_t index, const unsigned char* data, std::uint16_t length) {
        // libusb only reads the data of a host-to-device transfer.
        return usb::control_transfer(handle, vendor_out, boot_loader_request, value, index,
                                     const_cast<unsigned char*>(data), length, boot_loader_timeout_ms);
    };
}

}  // namespace

int LoadApplicativeFirmwareToFx3RAM::read_firmware_image(const char* path, unsigned char* buffer,
                                                         int* i2c_eeprom_size) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        LUMORA_HAL_LOG(Error) << "Failed to stat file" << path;
        return -1;
    }
    if (status.st_size > max_image_size) {
        LUMORA_HAL_LOG(Error) << "File size exceeds maximum firmware image size";
        return -2;
    }
    const int size = static_cast<int>(status.st_size);

    const ReadOnlyFile file(path);
    if (!file.is_open()) {
        LUMORA_HAL_LOG(Error) << "File not found";
        return -3;
    }
    // A check whose bytes did not arrive is skipped: short files pass them.
    if (read_delivered(file.fd(), buffer, 2) && (buffer[0] != 'C' || buffer[1] != 'Y')) {
        LUMORA_HAL_LOG(Error) << "Image does not have 'CY' at start. aborting";
        return -4;
    }
    if (read_delivered(file.fd(), buffer, 1) && (buffer[0] & 0x01) != 0) {
        LUMORA_HAL_LOG(Error) << "Image does not contain executable code";
        return -5;
    }
    if (i2c_eeprom_size != nullptr) {
        *i2c_eeprom_size = i2c_eeprom_size_for(buffer[0]);
    }
    if (read_delivered(file.fd(), buffer, 1) && buffer[0] != normal_firmware_with_checksum) {
        LUMORA_HAL_LOG(Error) << "Not a normal FW binary with checksum";
        return -6;
    }

    ::lseek(file.fd(), 0, SEEK_SET);
    // Only a whole image may reach the controller: a file that changed size since it
    // was measured, or that yields fewer bytes than its size (a directory), gives none.
    const int received = read_up_to(file.fd(), buffer, size);
    struct stat after {};
    if (::fstat(file.fd(), &after) == 0 && after.st_size != status.st_size) {
        LUMORA_HAL_LOG(Error) << "File changed size while it was read:" << path;
        return 0;
    }
    if (received != size) {
        LUMORA_HAL_LOG(Warning) << "Read" << received << "of" << size << "bytes of file" << path;
        return 0;
    }
    return received;
}

int LoadApplicativeFirmwareToFx3RAM::ram_write(libusb_device_handle* handle, const unsigned char* data,
                                               std::uint32_t address, int length) {
    return write_boot_loader_ram(libusb_requests(handle), data, address, length);
}

int LoadApplicativeFirmwareToFx3RAM::download_to_ram(libusb_device_handle* handle, const char* path) {
    // Zero-filled, so that the image reads as zeros past the end of the file.
    const std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[max_image_size]());
    if (!image) {
        std::puts("Failed to allocate buffer to store firmware binary");
        return -1;
    }
    const int size = read_firmware_image(path, image.get(), nullptr);
    if (size <= 0) {
        std::printf("Failed to read firmware file %s\n", path);
        return -2;
    }
    return download_boot_image(libusb_requests(handle), image.get(), size);
}
