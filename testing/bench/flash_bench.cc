// Helpers of `make bench`, which compares the updater's flashing with a bare
// libusb loop that sends exactly the same transfers.
//
//   flash_bench image PATH SIZE          writes SIZE pseudo-random bytes
//   flash_bench older PATH SIZE          other pseudo-random bytes (an older image: every sector differs)
//   flash_bench every-other-erased PATH SIZE
//                                        the image's bytes, every other 4 KiB sector 0xFF
//   flash_bench flip PATH OFFSET         inverts the bits of the file's byte at OFFSET
//   flash_bench measure OUT -- CMD...    runs CMD; writes its wall time and peak RSS to OUT
//   flash_bench bare fpga|fw SIZE        erases, writes, polls and reads back SIZE bytes
//                                        on the one HOLM board, as the updater does

#include <libusb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One flash's vendor requests. The erase request has two uses: sent out it erases a block, sent in
// it returns the one-byte status that wait_ready() polls. sector_size is both the length of a data
// transfer and the unit of its index.
struct CommandSet {
    unsigned char write_request;
    unsigned char read_request;
    unsigned char erase_request;
    int sector_size;
};

// One erase covers 16 sectors of 4096 bytes or 256 sectors of 256 bytes.
constexpr int erase_sector_size = 65536;
constexpr unsigned char vendor_out = 0x40;
constexpr unsigned char vendor_in = 0xC0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::uint32_t image_seed = 12345;
constexpr std::uint32_t older_image_seed = 54321;

// A linear congruential generator modulo 2^32. The byte comes from the top bits because the low
// bits of such a generator repeat after short periods. The same seed and size give the same bytes,
// so bare() rebuilds what write_image() wrote without needing the file.
std::vector<unsigned char> pseudo_random(std::size_t size, std::uint32_t seed = image_seed) {
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    return bytes;
}

int write_bytes(const char* path, const std::vector<unsigned char>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file ? 0 : 1;
}

int write_image(const char* path, const char* size_text) {
    return write_bytes(path, pseudo_random(std::strtoul(size_text, nullptr, 10)));
}

int write_older_image(const char* path, const char* size_text) {
    return write_bytes(path, pseudo_random(std::strtoul(size_text, nullptr, 10), older_image_seed));
}

int write_every_other_erased_image(const char* path, const char* size_text) {
    constexpr std::size_t sector = 4096;
    auto bytes = pseudo_random(std::strtoul(size_text, nullptr, 10));
    // Starts at the second sector, so the first keeps its data. The min keeps the fill inside a
    // short last sector: for 6000 bytes it sets the 1904 bytes from 4096 on.
    for (std::size_t at = sector; at < bytes.size(); at += 2 * sector) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min(sector, bytes.size() - at), 0xFF);
    }
    return write_bytes(path, bytes);
}

int flip_byte(const char* path, const char* offset_text) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const auto offset = static_cast<std::streamoff>(std::strtoul(offset_text, nullptr, 10));
    char byte = 0;
    file.seekg(offset);
    file.get(byte);
    // The get moved the position on by one, and a file stream needs a seek between reading and
    // writing. An offset at or past the end fails the get, after which nothing is written and the
    // result is 1.
    file.seekp(offset);
    file.put(static_cast<char>(~byte));
    return file ? 0 : 1;
}

// Returns the command's own exit status, or 128 plus the signal number when a signal ended it, as
// shells do: 137 for signal 9. The time includes the fork and the program's start.
int measure(const char* out_path, char** command) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(command[0], command);
        // Reached only when execvp fails. _exit leaves without running the parent's exit handlers
        // or flushing its copied stdio buffers.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 rather than waitpid, because it also returns the resource usage of this one child,
    // from which the peak memory is taken.
    wait4(child, &status, 0, &usage);
    std::ofstream(out_path) << seconds_since(start) << ' ' << usage.ru_maxrss << '\n';
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Borrows an open handle, which must outlive it; bare() closes the handle after the run.
class BareLoop {
public:
    BareLoop(libusb_device_handle* handle, CommandSet commands) : handle_(handle), commands_(commands) {}

    // Sends whole sectors only, and stops at the first failed transfer. The data read back
    // overwrites the previous sector's and is not compared, since the loop is there for its
    // timing.
    bool run(const std::vector<unsigned char>& image) {
        std::vector<unsigned char> read_back(static_cast<std::size_t>(commands_.sector_size));
        const int sectors = static_cast<int>(image.size()) / commands_.sector_size;
        const int per_erase = erase_sector_size / commands_.sector_size;
        for (int sector = 0; sector < sectors; ++sector) {
            // Erases a block just before its first sector is written, addressing it by block
            // number: with 4096-byte sectors, sector 16 starts block 1. The write must wait until
            // the erase reports ready.
            if (sector % per_erase == 0 &&
                !(transfer(vendor_out, commands_.erase_request, 1, sector / per_erase, nullptr, 0) && wait_ready())) {
                return false;
            }
            // libusb takes a non-const pointer for both directions, but an outgoing transfer only
            // reads the buffer.
            auto* data = const_cast<unsigned char*>(image.data()) + static_cast<std::ptrdiff_t>(sector) * commands_.sector_size;
            if (!(transfer(vendor_out, commands_.write_request, 0, sector, data, commands_.sector_size) &&
                  wait_ready() &&
                  transfer(vendor_in, commands_.read_request, 0, sector, read_back.data(), commands_.sector_size))) {
                return false;
            }
        }
        return true;
    }

    long transfers() const { return transfers_; }

private:
    // The index travels in 16 bits, so sector numbers must stay below 65536: 256 MiB with
    // 4096-byte sectors, 16 MiB with 256-byte ones. The timeout of 0 means no limit. A transfer
    // that carries data must move at least one byte to count as done.
    bool transfer(unsigned char type, unsigned char request, int value, int index, unsigned char* data, int length) {
        ++transfers_;
        const int result = libusb_control_transfer(handle_, type, request, static_cast<std::uint16_t>(value),
                                                   static_cast<std::uint16_t>(index), data,
                                                   static_cast<std::uint16_t>(length), 0);
        return result >= 0 && (length == 0 || result > 0);
    }

    // Status starts at 1 so that at least one poll is sent. Polls follow each other without a
    // pause and are counted in transfers_, so the total depends on how long the flash stays busy.
    bool wait_ready() {
        unsigned char status = 1;
        while (status != 0) {
            if (!transfer(vendor_in, commands_.erase_request, 0, 0, &status, 1)) {
                return false;
            }
        }
        return true;
    }

    libusb_device_handle* handle_;
    CommandSet commands_;
    long transfers_ = 0;
};

// For 65536 bytes, fpga takes at least 50 transfers: an erase and its poll, then a write, a poll
// and a read for each of 16 sectors. Any set other than "fpga" selects the 256-byte commands.
int bare(const std::string& set, const char* size_text) {
    const CommandSet commands = set == "fpga" ? CommandSet{0xC5, 0xC6, 0xC7, 4096} : CommandSet{0xC2, 0xC3, 0xC4, 256};
    const auto image = pseudo_random(std::strtoul(size_text, nullptr, 10));
    libusb_context* context = nullptr;
    if (libusb_init(&context) < 0) {
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F5);
    if (handle == nullptr) {
        std::fprintf(stderr, "no HOLM board\n");
        libusb_exit(context);
        return 1;
    }
    // The clock starts once the image is built and the board is open, so only the transfers are
    // timed.
    const auto start = Clock::now();
    BareLoop loop(handle, commands);
    const bool done = loop.run(image);
    const double seconds = seconds_since(start);
    std::printf("transfers %ld sectors %zu seconds %.3f\n", loop.transfers(),
                image.size() / static_cast<std::size_t>(commands.sector_size), seconds);
    libusb_close(handle);
    libusb_exit(context);
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "image" && argc == 4) {
        return write_image(argv[2], argv[3]);
    }
    if (mode == "older" && argc == 4) {
        return write_older_image(argv[2], argv[3]);
    }
    if (mode == "every-other-erased" && argc == 4) {
        return write_every_other_erased_image(argv[2], argv[3]);
    }
    if (mode == "flip" && argc == 4) {
        return flip_byte(argv[2], argv[3]);
    }
    // The check on argc comes first, so that argv[3] exists and at least one word of the command
    // follows it. argv ends with a null pointer, which execvp needs at the end of its list.
    if (mode == "measure" && argc > 4 && std::strcmp(argv[3], "--") == 0) {
        return measure(argv[2], argv + 4);
    }
    if (mode == "bare" && argc == 4) {
        return bare(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: flash_bench image|older|every-other-erased PATH SIZE | flip PATH OFFSET | measure OUT -- CMD... | "
                         "bare fpga|fw SIZE\n");
    return 2;
}
