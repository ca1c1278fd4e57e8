/*
 * Runs the updater under the board emulation's runner and collects what the run left behind. A
 * bench writes the starting memories to files in a scratch folder once, and each run passes those
 * same files to the runner, so no run starts from another's result. The runner's output files come
 * back as mapped memories, parsed RAM contents and a list of USB transfers. They are unlinked
 * before the result is returned, so the result has to hold everything a caller needs.
 */
#include "testing/fault_sweeps/board_bench.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "testing/virtual_board/eeprom_memory.h"
#include "testing/virtual_board/spi_flash.h"

namespace fault_sweeps {
namespace {

// On Linux /dev/shm is held in memory, which spares the disk the flash-sized files of each run;
// the temporary directory is the fallback where it is absent or not writable.
std::string scratch_parent() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
}

// An empty file gives an engaged optional with no bytes; none means the file could not be opened
// or ended before the size fstat reported.
std::optional<Bytes> read_whole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    Bytes bytes;
    if (fstat(fd, &status) == 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
    }
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

bool write_whole(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream's buffer, so a write error that shows only then still reaches the
    // fail() test.
    file.close();
    return !file.fail();
}

// The runner loads from offset 0; the erased tail need not be in the file. Most of a
// flash is tail: compared a block at a time, which instrumented code (make sanitize) does at
// libc's speed instead of checking every byte.
Bytes without_erased_tail(const Bytes& bytes) {
    // With 10000 bytes of which the first 5000 are data, one block goes (end 5904), the next
    // compare meets data, and the byte loop stops at 5000. A fully erased memory gives an empty
    // result.
    constexpr std::size_t block = 4096;
    static const Bytes erased(block, 0xFF);
    std::size_t end = bytes.size();
    while (end >= block && std::memcmp(bytes.data() + end - block, erased.data(), block) == 0) {
        end -= block;
    }
    while (end > 0 && bytes[end - 1] == 0xFF) {
        --end;
    }
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// The first four fields are hexadecimal and go through strings; length and result are read as
// decimal. "c0 72 0000 0000 2 ..." gives request type 0xc0, request 0x72 and length 2. A line
// without four hexadecimal fields makes std::stoul throw.
std::vector<Transfer> parse_transcript(const std::string& text) {
    std::vector<Transfer> transfers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, request, value, index;
        Transfer transfer;
        fields >> type >> request >> value >> index >> transfer.length >> transfer.result >> transfer.data;
        transfer.request_type = static_cast<std::uint8_t>(std::stoul(type, nullptr, 16));
        transfer.request = static_cast<std::uint8_t>(std::stoul(request, nullptr, 16));
        transfer.value = static_cast<std::uint16_t>(std::stoul(value, nullptr, 16));
        transfer.index = static_cast<std::uint16_t>(std::stoul(index, nullptr, 16));
        transfers.push_back(transfer);
    }
    return transfers;
}

// "start XXXXXXXX" or "start -", then "AAAAAAAA HEXBYTES" lines.
RamState parse_ram(const std::string& text) {
    RamState ram;
    std::istringstream lines(text);
    std::string line;
    // The first line is consumed whatever it holds; "start -" leaves start_address unset, which is
    // how a caller sees that no image was started.
    if (std::getline(lines, line) && line.rfind("start ", 0) == 0 && line != "start -") {
        ram.start_address = static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 16));
    }
    while (std::getline(lines, line)) {
        const auto blank = line.find(' ');
        auto address = static_cast<std::uint32_t>(std::stoul(line.substr(0, blank), nullptr, 16));
        // Each pair of digits is one byte at the next address: "40000000 0a1b" stores 0x0a at
        // 0x40000000 and 0x1b at 0x40000001.
        for (std::size_t i = blank + 1; i + 1 < line.size(); i += 2) {
            ram.bytes[address++] = static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16));
        }
    }
    return ram;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

SavedFile::SavedFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        size_ = static_cast<std::size_t>(status.st_size);
        // mmap rejects a length of zero, so an empty file is not mapped: it counts as opened, with
        // a null data_ that the destructor skips.
        void* mapped = size_ == 0 ? nullptr : mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            data_ = static_cast<const std::uint8_t*>(mapped);
            opened_ = true;
        }
    }
    // The mapping stays valid without the descriptor.
    close(fd);
}

SavedFile::~SavedFile() {
    if (data_ != nullptr) {
        munmap(const_cast<std::uint8_t*>(data_), size_);
    }
}

// The source is left null and closed, so only one of the two objects unmaps the memory.
SavedFile::SavedFile(SavedFile&& other) noexcept
    : opened_(std::exchange(other.opened_, false)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// The old mapping goes with `other`.
SavedFile& SavedFile::operator=(SavedFile&& other) noexcept {
    std::swap(opened_, other.opened_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

std::span<const std::uint8_t> SavedMemories::of(Memory memory) const {
    switch (memory) {
    case Memory::firmware_flash: return firmware_flash.bytes();
    case Memory::fpga_flash: return fpga_flash.bytes();
    case Memory::eeprom: return eeprom.bytes();
    }
    return {};
}

Bytes& BoardMemories::of(Memory memory) {
    switch (memory) {
    case Memory::firmware_flash: return firmware_flash;
    case Memory::fpga_flash: return fpga_flash;
    case Memory::eeprom: return eeprom;
    }
    return eeprom;
}

// The cast adds no write: the other overload only picks which member to refer to.
const Bytes& BoardMemories::of(Memory memory) const { return const_cast<BoardMemories&>(*this).of(memory); }

const char* name_of(Memory memory) {
    switch (memory) {
    case Memory::firmware_flash: return "firmware flash";
    case Memory::fpga_flash: return "FPGA flash";
    case Memory::eeprom: return "EEPROM";
    }
    return "?";
}

BoardMemories blank_memories() {
    return {Bytes(virtual_board::SpiFlash::size, 0xFF), Bytes(virtual_board::SpiFlash::size, 0xFF),
            Bytes(virtual_board::EepromMemory::size, 0xFF)};
}

std::string updater_path() { return virtual_board::binary_dir() + "/lumora_cx3_updater"; }

// The folder must exist before input() writes into it. The flashes are stored without their erased
// tail, the EEPROM in full.
BoardBench::BoardBench(const BoardMemories& before) {
    std::string pattern = scratch_parent() + "/lumora-fault-sweep-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        folder_ = pattern;
    }
    preload_options_ = {"--fw-flash-in", input("before-fw.bin", without_erased_tail(before.firmware_flash)),
                        "--fpga-flash-in", input("before-fpga.bin", without_erased_tail(before.fpga_flash)),
                        "--eeprom-in", input("before-eeprom.bin", before.eeprom)};
}

BoardBench::~BoardBench() {
    if (!folder_.empty()) {
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string BoardBench::input(const std::string& name, const Bytes& bytes) const {
    const std::string file = path(name);
    write_whole(file, bytes);
    return file;
}

UpdaterRun BoardBench::run(const std::vector<std::string>& runner_options,
                           const std::vector<std::string>& updater_arguments, std::chrono::milliseconds limit,
                           const std::vector<std::string>& launcher,
                           virtual_board::ErrorOutput error_output) const {
    // Shared by all benches and atomic, so runs on several threads get different file prefixes.
    static std::atomic<int> next_run{0};
    const std::string prefix = path("run" + std::to_string(next_run++) + "-");
    const std::string fw = prefix + "fw.bin", fpga = prefix + "fpga.bin", eeprom = prefix + "eeprom.bin",
                      ram = prefix + "ram.txt", transcript = prefix + "transcript.txt";

    // Order matters: what precedes "--" is for the runner, what follows is the command it starts.
    // There env sets the state folder and then starts the launcher, whose own last step must be to
    // start the updater with its arguments.
    std::vector<std::string> argv = {virtual_board::runner_path()};
    argv.insert(argv.end(), preload_options_.begin(), preload_options_.end());
    argv.insert(argv.end(), {"--fw-flash-out", fw, "--fpga-flash-out", fpga, "--eeprom-out", eeprom, "--ram-out", ram,
                             "--transcript", transcript});
    argv.insert(argv.end(), runner_options.begin(), runner_options.end());
    argv.insert(argv.end(), {"--", "env", "LUMORA_STATE_DIR=" + prefix + "state"});
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.push_back(updater_path());
    argv.insert(argv.end(), updater_arguments.begin(), updater_arguments.end());

    UpdaterRun run;
    run.state_folder = prefix + "state";
    run.process = virtual_board::run_process(argv, limit, error_output);
    // Mapped before the unlink below: the pages stay readable through the mapping after the name
    // is gone, until the SavedFile is destroyed.
    run.after = {SavedFile(fw), SavedFile(fpga), SavedFile(eeprom)};
    auto ram_text = read_whole(ram);
    auto transcript_text = read_whole(transcript);
    // True only if all five outputs could be read. Otherwise ram and transcript stay empty, just
    // as after a run that sent nothing, so callers must check saved before trusting either.
    run.saved = run.after.firmware_flash.is_open() && run.after.fpga_flash.is_open() && run.after.eeprom.is_open() &&
                ram_text && transcript_text;
    if (run.saved) {
        run.ram = parse_ram(text_of(*ram_text));
        run.transcript = parse_transcript(text_of(*transcript_text));
    }
    for (const std::string& file : {fw, fpga, eeprom, ram, transcript}) {
        unlink(file.c_str());
    }
    // Made for a journal, and empty once it is removed.
    rmdir(run.state_folder.c_str());
    return run;
}

}  // namespace fault_sweeps
