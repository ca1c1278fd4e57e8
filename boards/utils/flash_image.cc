// Writing an image from a start sector, and the serial record.

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <libusb.h>

#include "boards/utils/flash_cmd.h"
#include "boards/utils/flash_requests.h"
#include "boards/utils/image_file.h"
#include "log/logging.h"

namespace {

// wIndex carries 16 bits: a higher index would wrap onto the start of the flash.
constexpr unsigned long kLastAddressableSector = 0xFFFF;

// The serial writer polls the status itself; a board that stopped answering
// must not keep it polling for ever.
constexpr int kMaxFailedStatusRequests = 8;

// Status byte of the serial writer before any answer came: keep polling.
constexpr int kNoStatusYet = -1;

unsigned long sectors_in(std::size_t size, unsigned long sector_size) {
    return (size + sector_size - 1) / sector_size;
}

// Every sector the data touches, cut at `last_sector` unless it is negative.
unsigned long sectors_to_write(std::size_t data_size, unsigned long sector_size, unsigned long start_sector,
                               long last_sector) {
    const unsigned long count = sectors_in(data_size, sector_size);
    if (last_sector < 0) {
        return count;
    }
    const auto last = static_cast<unsigned long>(last_sector);
    if (last < start_sector) {
        return 0;
    }
    return std::min(count, last - start_sector + 1);
}

bool fits_in_flash(unsigned long start_sector, unsigned long count) {
    return count == 0 || (start_sector <= kLastAddressableSector && count - 1 <= kLastAddressableSector - start_sector);
}

// The read-back matches only a full sector of data: a short last sector of
// the data is compared against nothing beyond the data, and so never matches.
bool matches_data(const std::vector<unsigned char>& read_back, const std::vector<unsigned char>& data,
                  std::size_t offset, std::size_t sector_size) {
    const std::size_t available = std::min(sector_size, data.size() - offset);
    const auto written = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return available == sector_size && read_back.size() == sector_size &&
           std::equal(read_back.begin(), read_back.end(), written);
}

// Like FlashCmd::read_sector, but only a complete sector counts: the bytes
// around a serial record are written back, so each of them must come from the flash.
bool read_complete_sector(FlashCmd& commands, libusb_device_handle* handle, int sector,
                          std::vector<unsigned char>& data) {
    LUMORA_HAL_LOG(Trace) << "Read sector" << sector;
    data.assign(static_cast<std::size_t>(commands.sector_size), 0);
    const int result = flash_requests::read_sector(handle, commands, sector, data.data());
    if (result == commands.sector_size) {
        return true;
    }
    if (result <= 0) {
        LUMORA_HAL_LOG(Error) << "Error read :" << libusb_error_name(result);
    } else {
        LUMORA_HAL_LOG(Error) << "Error read : sector" << sector << "gave" << result << "bytes";
    }
    return false;
}

bool read_erase_sector(FlashCmd& commands, libusb_device_handle* handle, long base_sector,
                       std::vector<unsigned char>& image) {
    const long sectors = commands.erase_sector_size / commands.sector_size;
    std::vector<unsigned char> sector_data;
    for (long i = 0; i < sectors; ++i) {
        if (!read_complete_sector(commands, handle, static_cast<int>(base_sector + i), sector_data)) {
            return false;
        }
        image.insert(image.end(), sector_data.begin(), sector_data.end());
    }
    return true;
}

// `last_status` lives across the sectors of one call: after a ready answer a
// failed request ends the polling; before any answer it counts as busy.
void poll_status(FlashCmd& commands, libusb_device_handle* handle, int& last_status, long& errors) {
    int failed_in_a_row = 0;
    do {
        unsigned char status = 0;
        const int result = flash_requests::read_status(handle, commands, status);
        if (result > 0) {
            last_status = status;
            failed_in_a_row = 0;
            continue;
        }
        LUMORA_HAL_LOG(Warning) << "Error reading status :" << libusb_error_name(result);
        ++errors;
        if (++failed_in_a_row == kMaxFailedStatusRequests) {
            LUMORA_HAL_LOG(Warning) << "Status polling abandoned after" << kMaxFailedStatusRequests
                                    << "failed requests";
            ++errors;
            return;
        }
    } while (last_status != 0);
}

}  // namespace

std::optional<std::vector<unsigned char>> FlashCmd::read_image_file(const char* path, long skip) const {
    const auto size = static_cast<std::size_t>(sector_size);
    const std::size_t flash_bytes = (kLastAddressableSector + 1) * size;
    const auto skipped = static_cast<std::size_t>(std::max(skip, 0L));
    auto result = ::read_image_file(path, flash_bytes + skipped, size);
    if (const auto* error = std::get_if<ImageFileError>(&result)) {
        if (error->problem == ImageFileProblem::too_large) {
            LUMORA_HAL_LOG(Error) << "Image does not fit in the flash:" << path << "is larger than"
                                  << static_cast<long>(flash_bytes) << "bytes," << kLastAddressableSector + 1
                                  << "sectors of" << sector_size << "bytes";
            return std::nullopt;
        }
        LUMORA_HAL_LOG(Error) << describe_image_file_error(path, *error);
        LUMORA_HAL_LOG(Error) << "Unable to read" << path;
        return std::nullopt;
    }
    auto& image = std::get<std::vector<unsigned char>>(result);
    image.erase(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, image.size())));
    if (image.empty()) {
        LUMORA_HAL_LOG(Error) << "Unable to read" << path;
        return std::nullopt;
    }
    return std::move(image);
}

int FlashCmd::flash(libusb_device_handle* handle, const char* path, unsigned long start_sector, long last_sector,
                    long skip, int* errors) {
    auto image = read_image_file(path, skip);
    if (!image) {
        return -1;
    }
    return flash(handle, std::move(*image), start_sector, last_sector, errors);
}

int FlashCmd::flash(libusb_device_handle* handle, std::vector<unsigned char> image, unsigned long start_sector,
                    long last_sector, int* errors) {
    const auto size = static_cast<unsigned long>(sector_size);
    image.resize(sectors_in(image.size(), size) * size, 0x00);
    LUMORA_HAL_LOG(Info) << "Size to flash" << static_cast<long>(image.size());
    return flash_offset_sector(handle, image, start_sector, last_sector, errors);
}

int FlashCmd::flash_offset_sector(libusb_device_handle* handle, std::vector<unsigned char>& data,
                                  unsigned long start_sector, long last_sector, int* errors) {
    const auto size = static_cast<unsigned long>(sector_size);
    const auto erase_size = static_cast<unsigned long>(erase_sector_size);
    if ((start_sector * size) % erase_size != 0) {
        LUMORA_HAL_LOG(Error) << "The start sector must be at the beginning of an erase sector";
        return 0;
    }
    const unsigned long count = sectors_to_write(data.size(), size, start_sector, last_sector);
    if (!fits_in_flash(start_sector, count)) {
        LUMORA_HAL_LOG(Error) << "Image does not fit in the flash: it would run past sector 65535";
        return -1;
    }
    long operation_errors = 0;
    unsigned long previous_erase_sector = 0;
    std::vector<unsigned char> read_back;
    for (unsigned long i = 0; i < count; ++i) {
        const unsigned long sector = start_sector + i;
        const unsigned long offset = i * size;
        const unsigned long erase = sector * size / erase_size;
        // Each erase sector is erased once, just before its first sector is written.
        if (i == 0 || erase != previous_erase_sector) {
            erase_sector(handle, static_cast<int>(erase), operation_errors);
            previous_erase_sector = erase;
        }
        write_sector_over_erased_offset(handle, static_cast<int>(sector), data, offset, operation_errors);
        read_sector(handle, static_cast<int>(sector), read_back, operation_errors);
        if (!matches_data(read_back, data, offset, size)) {
            LUMORA_HAL_LOG(Warning) << "Bad flash";
            ++operation_errors;
            ++*errors;
        }
    }
    return 0;
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::vector<unsigned char> record) {
    if (sector < 0 || static_cast<unsigned long>(sector) > kLastAddressableSector) {
        LUMORA_HAL_LOG(Error) << "Serial record sector out of the flash:" << sector;
        ++*errors;
        return -1;
    }
    const long size = sector_size;
    const long sectors_per_erase = erase_sector_size / size;
    const long first_byte = sector * size;
    const long base_sector = (first_byte - first_byte % erase_sector_size) / size;
    const long erase = first_byte / erase_sector_size;
    const auto record_offset = static_cast<std::size_t>(size * (sector - base_sector));
    if (record.size() > static_cast<std::size_t>(erase_sector_size) - record_offset) {
        LUMORA_HAL_LOG(Error) << "Serial record does not fit in erase sector" << erase;
        ++*errors;
        return -1;
    }
    // The erase sector is read twice: a damaged answer would otherwise be written back
    // over the data that shares the erase sector, and verify as if it were right.
    std::vector<unsigned char> image;
    std::vector<unsigned char> confirmation;
    if (!read_erase_sector(*this, handle, base_sector, image) ||
        !read_erase_sector(*this, handle, base_sector, confirmation)) {
        LUMORA_HAL_LOG(Error) << "Unable to read erase sector" << erase << ": serial record not written";
        ++*errors;
        return -1;
    }
    if (image != confirmation) {
        LUMORA_HAL_LOG(Error) << "Erase sector" << erase << "read twice gave different data: serial record not written";
        ++*errors;
        return -1;
    }
    std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(record_offset));

    long operation_errors = 0;
    int last_status = kNoStatusYet;
    std::vector<unsigned char> read_back;
    erase_sector(handle, static_cast<int>(erase), operation_errors);
    for (long i = 0; i < sectors_per_erase; ++i) {
        const int index = static_cast<int>(base_sector + i);
        const auto offset = static_cast<std::size_t>(i * size);
        const int result = flash_requests::write_sector(handle, *this, index, image.data() + offset);
        if (result <= 0) {
            LUMORA_HAL_LOG(Warning) << "Error writing :" << libusb_error_name(result);
            ++operation_errors;
        }
        poll_status(*this, handle, last_status, operation_errors);
        read_sector(handle, index, read_back, operation_errors);
        if (!matches_data(read_back, image, offset, static_cast<std::size_t>(size))) {
            LUMORA_HAL_LOG(Warning) << "Bad flash";
            ++operation_errors;
            ++*errors;
        }
    }
    return 0;
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::uint16_t value) {
    return flash_serial(handle, errors, sector,
                        std::vector<unsigned char>{static_cast<unsigned char>(value >> 8),
                                                   static_cast<unsigned char>(value & 0xFF)});
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::uint64_t value) {
    return flash_serial(handle, errors, sector, static_cast<std::uint16_t>(value));
}
