#include "boards/utils/fx3_boot_image.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <libusb.h>

#include "boards/utils/boot_loader_lines.h"
#include "usb/stop_request.h"

namespace {

constexpr int max_chunk_size = 2048;

constexpr int first_record_offset = 4;
constexpr int record_header_size = 8;  // length, then load or entry address
constexpr int end_record_size = 12;    // 0, entry address, checksum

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
    if (size < first_record_offset) {
        return RecordFault{"file shorter than its 4-byte header", 0};
    }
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
    // Without its end record the image would be loaded and never started.
    return RecordFault{"no end record", static_cast<int>(index)};
}

// The sum of every data word before the end record, and the checksum that
// record holds. Only for an image whose records passed find_malformed_record.
bool checksum_matches(const unsigned char* image) {
    std::uint32_t sum = 0;
    int index = first_record_offset;
    for (std::int32_t length = length_at(image, index); length != 0; length = length_at(image, index)) {
        sum += sum_of_words(image + index + record_header_size, length);
        index += record_header_size + 4 * length;
    }
    return word_at(image, index + record_header_size) == sum;
}

// A controller that starts its firmware drops off the bus at once, and may do
// so before the start request has been answered: the request then ends as a
// lost device, an I/O error or no answer at all, and the start went through.
bool ended_by_leaving_the_bus(int result) {
    return result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_IO || result == LIBUSB_ERROR_TIMEOUT;
}

int start_firmware(const BootLoaderRequest& send, std::uint32_t entry_address) {
    const int result = send(entry_address & 0xFFFF, entry_address >> 16, nullptr, 0);
    if (result == 0) {
        return 0;
    }
    if (ended_by_leaving_the_bus(result)) {
        print_boot_loader_line("Ignored error in control transfer: " + std::to_string(result));
        return 0;
    }
    // A stall, or any other refusal, leaves the controller in its boot loader.
    print_boot_loader_line("The boot loader refused the start request: " + std::to_string(result));
    return start_refused;
}

// Sends each section, then the start request at the end record. Only for an
// image that check_boot_image accepted.
int send_sections_and_start(const BootLoaderRequest& send, const unsigned char* image) {
    int index = first_record_offset;
    for (std::int32_t length = length_at(image, index); length != 0; length = length_at(image, index)) {
        const std::uint32_t address = word_at(image, index + 4);
        const int written = write_boot_loader_ram(send, image + index + record_header_size, address, 4 * length);
        if (written == boot_download_stopped) {
            return written;
        }
        if (written != 0) {
            print_boot_loader_line("Failed to download data to FX3 RAM");
            return -3;
        }
        index += record_header_size + 4 * length;
    }
    return start_firmware(send, word_at(image, index + 4));
}

}  // namespace

int write_boot_loader_ram(const BootLoaderRequest& send, const unsigned char* data, std::uint32_t address,
                          int length) {
    while (length > 0) {
        if (usb::stop_requested()) {
            return boot_download_stopped;
        }
        const int chunk = std::min(length, max_chunk_size);
        const int sent = send(address & 0xFFFF, address >> 16, data, static_cast<std::uint16_t>(chunk));
        if (sent != chunk) {
            print_boot_loader_line("Vendor write to FX3 RAM failed");
            return -1;
        }
        address += chunk;
        data += chunk;
        length -= chunk;
    }
    return 0;
}

int check_boot_image(const unsigned char* image, int size) {
    if (const auto fault = find_malformed_record(image, size)) {
        print_boot_loader_line(std::string("Malformed firmware binary: ") + fault->what + " at offset " +
                               std::to_string(fault->offset));
        return -5;
    }
    if (!checksum_matches(image)) {
        print_boot_loader_line("Checksum error in firmware binary");
        return -4;
    }
    return 0;
}

int download_boot_image(const BootLoaderRequest& send, const unsigned char* image, int size) {
    if (const int refused = check_boot_image(image, size); refused != 0) {
        return refused;
    }
    return send_sections_and_start(send, image);
}
