#include "boards/utils/fx3_ram_loader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "boards/utils/boot_loader_lines.h"
#include "boards/utils/fx3_boot_image.h"
#include "boards/utils/image_file.h"
#include "log/logging.h"
#include "usb/control_request.h"
#include "usb/phase_time.h"
#include "usb/retries.h"

namespace {

constexpr std::uint8_t boot_loader_request = 0xA0;
constexpr std::uint8_t vendor_out = 0x40;  // host to device, vendor, device

constexpr unsigned char normal_firmware_with_checksum = 0xB0;

int i2c_eeprom_size_for(unsigned char control) { return 1024 << ((control >> 1) & 7); }

// "the RAM write at 0x40003000", "the start request".
std::string request_name(std::uint16_t value, std::uint16_t index, std::uint16_t length) {
    if (length == 0) {
        return "the start request";
    }
    char text[48];
    std::snprintf(text, sizeof text, "the RAM write at 0x%08x", (static_cast<unsigned>(index) << 16) | value);
    return text;
}

std::string request_failure(int result, std::uint16_t length) {
    if (result < 0) {
        return libusb_error_name(result);
    }
    return std::to_string(result) + " of " + std::to_string(length) + " bytes accepted";
}

BootLoaderRequest libusb_requests(libusb_device_handle* handle) {
    return [handle](std::uint16_t value, std::uint16_t index, const unsigned char* data, std::uint16_t length) {
        // libusb only reads the data of a host-to-device transfer. The boot
        // loader's 5 s are every request's default limit.
        const auto send = [&] {
            const usb::PhaseClock clock(usb::Phase::writing);
            return usb::control_transfer(handle, vendor_out, boot_loader_request, value, index,
                                         const_cast<unsigned char*>(data), length);
        };
        int result = send();
        // A block of RAM written again holds the same bytes: it is sent again whole.
        for (int retry = 1; result != length; ++retry) {
            const auto warning =
                usb::retry_warning(handle, retry, request_name(value, index, length), request_failure(result, length));
            if (!warning) {
                break;
            }
            LUMORA_HAL_LOG(Warning) << Lumora::noSeparator << *warning;
            result = send();
        }
        return result;
    };
}

// The sections go out from the image in place, so how far into the image a
// request's data ends is how far the download has got. A request that is not
// accepted in full is followed by a line on standard output: the live line
// makes room first.
BootLoaderRequest watched_requests(BootLoaderRequest send, const std::vector<unsigned char>& image,
                                   const Lumora::ProgressObserver* progress) {
    return [send = std::move(send), start = image.data(), progress](std::uint16_t value, std::uint16_t index,
                                                                    const unsigned char* data, std::uint16_t length) {
        const int result = send(value, index, data, length);
        if (result != length) {
            Lumora::reportInterruption(progress);
        } else if (data != nullptr) {
            Lumora::reportProgress(progress, static_cast<std::uint64_t>(data + length - start));
        }
        return result;
    };
}

// The file's bytes and their count, -1 to -3 for a file that cannot be used at
// all, or 0 when it yields no usable byte.
int read_image_bytes(const char* path, std::vector<unsigned char>& image) {
    auto result = read_image_file(path, LoadApplicativeFirmwareToFx3RAM::max_image_size);
    if (auto* bytes = std::get_if<std::vector<unsigned char>>(&result)) {
        image = std::move(*bytes);
        return static_cast<int>(image.size());
    }
    const ImageFileError& error = std::get<ImageFileError>(result);
    switch (error.problem) {
    case ImageFileProblem::cannot_stat: LUMORA_HAL_LOG(Error) << "Failed to stat file" << path; return -1;
    case ImageFileProblem::too_large:
        LUMORA_HAL_LOG(Error) << "File size exceeds maximum firmware image size";
        return -2;
    case ImageFileProblem::cannot_open: LUMORA_HAL_LOG(Error) << "File not found"; return -3;
    default: LUMORA_HAL_LOG(Error) << describe_image_file_error(path, error); return 0;
    }
}

// Each check is made only when the file holds the bytes it tests; a file
// shorter than the header is refused later, by the record walk.
int check_header(const std::vector<unsigned char>& image, int* i2c_eeprom_size) {
    if (image.size() >= 2 && (image[0] != 'C' || image[1] != 'Y')) {
        LUMORA_HAL_LOG(Error) << "Image does not have 'CY' at start. aborting";
        return -4;
    }
    const unsigned char control = image.size() >= 3 ? image[2] : 0;
    if ((control & 0x01) != 0) {
        LUMORA_HAL_LOG(Error) << "Image does not contain executable code";
        return -5;
    }
    if (i2c_eeprom_size != nullptr) {
        *i2c_eeprom_size = i2c_eeprom_size_for(control);
    }
    if (image.size() >= 4 && image[3] != normal_firmware_with_checksum) {
        LUMORA_HAL_LOG(Error) << "Not a normal FW binary with checksum";
        return -6;
    }
    return 0;
}

// The file's size once its file and header checks passed, else their code.
int read_checked_image(const char* path, std::vector<unsigned char>& image, int* i2c_eeprom_size) {
    const int size = read_image_bytes(path, image);
    if (size <= 0) {
        return size;
    }
    const int refused = check_header(image, i2c_eeprom_size);
    return refused != 0 ? refused : size;
}

}  // namespace

int LoadApplicativeFirmwareToFx3RAM::read_firmware_image(const char* path, unsigned char* buffer,
                                                         int* i2c_eeprom_size) {
    std::vector<unsigned char> image;
    const int result = read_checked_image(path, image, i2c_eeprom_size);
    if (result > 0) {
        std::copy(image.begin(), image.end(), buffer);
    }
    return result;
}

int LoadApplicativeFirmwareToFx3RAM::ram_write(libusb_device_handle* handle, const unsigned char* data,
                                               std::uint32_t address, int length) {
    return write_boot_loader_ram(libusb_requests(handle), data, address, length);
}

int LoadApplicativeFirmwareToFx3RAM::read_boot_image(const char* path, std::vector<unsigned char>& image) {
    if (read_checked_image(path, image, nullptr) <= 0) {
        print_boot_loader_line(std::string("Failed to read firmware file ") + path);
        return -2;
    }
    return check_boot_image(image.data(), static_cast<int>(image.size()));
}

int LoadApplicativeFirmwareToFx3RAM::download_image_to_ram(libusb_device_handle* handle,
                                                           const std::vector<unsigned char>& image,
                                                           const Lumora::ProgressObserver* progress) {
    BootLoaderRequest send = libusb_requests(handle);
    if (progress != nullptr) {
        send = watched_requests(std::move(send), image, progress);
    }
    return download_boot_image(send, image.data(), static_cast<int>(image.size()));
}

int LoadApplicativeFirmwareToFx3RAM::download_to_ram(libusb_device_handle* handle, const char* path) {
    std::vector<unsigned char> image;
    if (const int refused = read_boot_image(path, image); refused != 0) {
        return refused;
    }
    return download_image_to_ram(handle, image);
}
