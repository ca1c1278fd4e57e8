#include "boards/utils/fx3_ram_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "log/logging.h"

namespace {

constexpr std::uint8_t boot_loader_request = 0xA0;
constexpr std::uint8_t vendor_out = 0x40;  // host to device, vendor, device
constexpr unsigned int request_timeout_ms = 5000;
constexpr int max_chunk_size = 2048;

constexpr unsigned char normal_firmware_with_checksum = 0xB0;
constexpr int first_record_offset = 4;
constexpr int record_header_size = 8;  // length, then load or entry address
constexpr int end_record_size = 12;    // 0, entry address, checksum

// Closes the descriptor on every path out of the image checks.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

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

std::uint32_t word_at(const unsigned char* image, int offset) {
    const unsigned char* bytes = image + offset;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::int32_t length_at(const unsigned char* image, int offset) {
    return static_cast<std::int32_t>(word_at(image, offset));
}

std::uint32_t sum_of_words(const unsigned char* data, int word_count) {
    std::uint32_t sum = 0;
    for (int word = 0; word < word_count; ++word) {
        sum += word_at(data, 4 * word);
    }
    return sum;
}

struct RecordFault {
    const char* what;
    int offset;
};

// The whole record walk is checked before anything is sent, so that a broken
// image leaves the controller RAM alone and no byte past the file is read.
std::optional<RecordFault> find_malformed_record(const unsigned char* image, int size) {
    std::int64_t index = first_record_offset;
    while (index < size) {
        const int offset = static_cast<int>(index);
        if (index + record_header_size > size) {
            return RecordFault{"record header runs past the end of the file", offset};
        }
        const std::int32_t length = length_at(image, offset);
        if (length < 0) {
            return RecordFault{"negative section length", offset};
        }
        if (length == 0) {
            if (index + end_record_size > size) {
                return RecordFault{"end record runs past the end of the file", offset};
            }
            return std::nullopt;
        }
        index += record_header_size + std::int64_t{4} * length;
        if (index > size) {
            return RecordFault{"section data runs past the end of the file", offset};
        }
    }
    return std::nullopt;
}

void start_firmware(libusb_device_handle* handle, std::uint32_t entry_address) {
    const int result = libusb_control_transfer(handle, vendor_out, boot_loader_request, entry_address & 0xFFFF,
                                               entry_address >> 16, nullptr, 0, request_timeout_ms);
    if (result != 0) {
        std::printf("Ignored error in control transfer: %d\n", result);
    }
}

// Sends each section as soon as it is parsed; the checksum can only be
// compared at the end record, after every section went out.
int send_sections_and_start(libusb_device_handle* handle, const unsigned char* image, int size) {
    std::uint32_t sum = 0;
    int index = first_record_offset;
    while (index < size) {
        const std::int32_t length = length_at(image, index);
        const std::uint32_t address = word_at(image, index + 4);
        if (length == 0) {
            if (word_at(image, index + record_header_size) != sum) {
                std::puts("Checksum error in firmware binary");
                return -4;
            }
            start_firmware(handle, address);
            break;
        }
        const unsigned char* data = image + index + record_header_size;
        sum += sum_of_words(data, length);
        if (LoadApplicativeFirmwareToFx3RAM::ram_write(handle, data, address, 4 * length) != 0) {
            std::puts("Failed to download data to FX3 RAM");
            return -3;
        }
        index += record_header_size + 4 * length;
    }
    return 0;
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
    // The file may have shrunk since it was measured (or be unreadable, like a
    // directory): only the bytes that arrived make the image.
    const int received = read_up_to(file.fd(), buffer, size);
    if (received != size) {
        LUMORA_HAL_LOG(Warning) << "Read" << received << "of" << size << "bytes of file" << path;
    }
    return received;
}

int LoadApplicativeFirmwareToFx3RAM::ram_write(libusb_device_handle* handle, const unsigned char* data,
                                               std::uint32_t address, int length) {
    while (length > 0) {
        const int chunk = std::min(length, max_chunk_size);
        // libusb only reads the data of a host-to-device transfer.
        const int sent = libusb_control_transfer(handle, vendor_out, boot_loader_request, address & 0xFFFF,
                                                 address >> 16, const_cast<unsigned char*>(data),
                                                 static_cast<std::uint16_t>(chunk), request_timeout_ms);
        if (sent != chunk) {
            std::puts("Vendor write to FX3 RAM failed");
            return -1;
        }
        address += chunk;
        data += chunk;
        length -= chunk;
    }
    return 0;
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
    if (const auto fault = find_malformed_record(image.get(), size)) {
        std::printf("Malformed firmware binary: %s at offset %d\n", fault->what, fault->offset);
        return -5;
    }
    return send_sections_and_start(handle, image.get(), size);
}
