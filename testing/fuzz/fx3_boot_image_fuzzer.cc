// The boot image checks and the record walk on any file, against the board
// model instead of USB: whatever the file holds, every byte sent to the boot
// loader comes from the file, each request carries at most 2,048 bytes, a
// refused image sends nothing, and an accepted one ends with a start request
// that its own checksum allowed.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "boards/utils/fx3_boot_image.h"
#include "boards/utils/fx3_ram_loader.h"
#include "testing/fuzz/fuzz_output.h"
#include "testing/virtual_board/board_model.h"

namespace {

constexpr int max_image_size = LoadApplicativeFirmwareToFx3RAM::max_image_size;

// The image checks read a file: each input is written to the same one, an
// anonymous in-memory file that leaves nothing behind.
struct ImageFile {
    int fd = -1;
    std::string path;
};

const ImageFile& image_file() {
    static const ImageFile file = [] {
        ImageFile created;
        created.fd = ::memfd_create("fx3_boot_image", MFD_CLOEXEC);
        if (created.fd < 0) std::abort();
        created.path = "/proc/self/fd/" + std::to_string(created.fd);
        return created;
    }();
    return file;
}

void write_image_file(const std::uint8_t* data, std::size_t size) {
    const ImageFile& file = image_file();
    if (::ftruncate(file.fd, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::pwrite(file.fd, data + written, size - written, static_cast<off_t>(written));
        if (count <= 0) std::abort();
        written += static_cast<std::size_t>(count);
    }
}

std::uint32_t word_at(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// What the board saw, checked request by request.
struct Walk {
    const unsigned char* image;
    int size;
    virtual_board::BoardModel board;
    int requests = 0;
    std::uint32_t sum_of_data_sent = 0;
    bool started = false;
};

int answer(Walk& walk, std::uint16_t value, std::uint16_t index, const unsigned char* data, std::uint16_t length) {
    if (walk.started) std::abort();  // nothing follows the start request
    ++walk.requests;
    if (length == 0) {
        walk.started = true;
    } else {
        const bool inside_file = data >= walk.image && data + length <= walk.image + walk.size;
        if (!inside_file || length > 2048 || length % 4 != 0) std::abort();
        for (std::uint16_t k = 0; k < length; k += 4) walk.sum_of_data_sent += word_at(data + k);
    }
    const virtual_board::SetupPacket setup{0x40, 0xA0, value, index, length};
    return walk.board.control_transfer(setup, std::span<const std::uint8_t>(data, length)).result;
}

void check_start(const Walk& walk, int result) {
    if (!walk.started) return;
    if (result != 0) std::abort();
    // The checksum that allowed the start is the last word of a record walk
    // that ended inside the file: it must be the sum of the data sent.
    bool found = false;
    for (int offset = walk.size - 4; offset >= 12 && !found; --offset) {
        found = word_at(walk.image + offset) == walk.sum_of_data_sent && word_at(walk.image + offset - 8) == 0;
    }
    if (!found) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    discard_log_output();
    discard_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_image_file(data, size);
    // Exactly the image buffer, so that ASan sees any read past it; zero-filled
    // as the download has it.
    static const std::unique_ptr<unsigned char[]> image(new unsigned char[max_image_size]);
    std::memset(image.get(), 0, max_image_size);
    int eeprom_size = 0;
    const int read = LoadApplicativeFirmwareToFx3RAM::read_firmware_image(image_file().path.c_str(), image.get(),
                                                                          &eeprom_size);
    if (read < -6 || read > max_image_size) std::abort();
    if (read <= 0) return 0;
    if (read != static_cast<int>(size) || std::memcmp(image.get(), data, size) != 0) std::abort();
    if (eeprom_size < 1024 || eeprom_size > 131072) std::abort();

    Walk walk{image.get(), read, virtual_board::BoardModel{}};
    const int result = download_boot_image(
        [&walk](std::uint16_t value, std::uint16_t index, const unsigned char* bytes, std::uint16_t length) {
            return answer(walk, value, index, bytes, length);
        },
        image.get(), read);
    if (result != 0 && result != -4 && result != -5) std::abort();  // the model takes every RAM write
    if (result != 0 && walk.requests != 0) std::abort();  // refused before anything was sent
    if (result == 0 && !walk.started) std::abort();       // an accepted image is always started
    check_start(walk, result);
    return 0;
}
