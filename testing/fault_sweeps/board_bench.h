#ifndef LUMORA_TESTING_FAULT_SWEEPS_BOARD_BENCH_H
#define LUMORA_TESTING_FAULT_SWEEPS_BOARD_BENCH_H

// The shipped updater run under lumora-virtual-board, with the board's flashes,
// EEPROM, RAM and transfers read back after the run for byte-for-byte checks.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/virtual_board/run_process.h"

namespace fault_sweeps {

using Bytes = std::vector<std::uint8_t>;

enum class Memory { firmware_flash, fpga_flash, eeprom };

// Whole contents: 16 MiB per flash, 128 KiB of EEPROM.
struct BoardMemories {
    Bytes firmware_flash;
    Bytes fpga_flash;
    Bytes eeprom;

    Bytes& of(Memory memory);
    const Bytes& of(Memory memory) const;
};

const char* name_of(Memory memory);

// Erased flashes and EEPROM, as a board that was never written.
BoardMemories blank_memories();

struct RamState {
    std::optional<std::uint32_t> start_address;  // of the start request, when one came
    std::map<std::uint32_t, std::uint8_t> bytes;  // every byte written, by address
};

// One control transfer as the board saw it (a line of the runner's transcript).
struct Transfer {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    int length = 0;  // wLength
    int result = 0;  // bytes moved, or a negative errno
    std::string data;

    bool is_in() const { return (request_type & 0x80) != 0; }
};

// A file the runner saved, mapped read-only: a flash image is 16 MiB, and copying it
// for every run of a sweep would cost more than the run. Read into memory instead, it
// costs little in the plain build (huge pages, virtual_board/huge_page_new.cc) but a
// third more time per sweep under AddressSanitizer, whose allocator has no huge pages.
class SavedFile {
public:
    SavedFile() = default;
    explicit SavedFile(const std::string& path);
    ~SavedFile();
    SavedFile(SavedFile&& other) noexcept;
    SavedFile& operator=(SavedFile&& other) noexcept;

    bool is_open() const { return opened_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    bool opened_ = false;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct SavedMemories {
    SavedFile firmware_flash;
    SavedFile fpga_flash;
    SavedFile eeprom;

    std::span<const std::uint8_t> of(Memory memory) const;
};

struct UpdaterRun {
    virtual_board::RunResult process;
    bool saved = false;  // the runner saved every memory and the transcript
    SavedMemories after;
    RamState ram;
    std::vector<Transfer> transcript;
    // The run's own state folder (LUMORA_STATE_DIR), where a journal of kept
    // bytes it left stays until the bench goes.
    std::string state_folder;
};

// A board whose memories start as `before` on every run, and a private scratch folder
// (in memory when /dev/shm is there) removed with the bench. run() may be called from
// several threads at once.
class BoardBench {
public:
    explicit BoardBench(const BoardMemories& before);
    ~BoardBench();
    BoardBench(const BoardBench&) = delete;
    BoardBench& operator=(const BoardBench&) = delete;

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // Writes a file for the updater to read; returns its path.
    std::string input(const std::string& name, const Bytes& bytes) const;

    // Runs the updater with `updater_arguments` under the runner with `runner_options`
    // (board, faults, ...), for at most `limit`, with a state folder of its own
    // (a launcher may set another). `launcher`, when given, is a command
    // inside the emulation that starts the updater (env VAR=..., setpriv ...).
    // `error_output` is where the runner's and so the updater's standard error goes.
    UpdaterRun run(const std::vector<std::string>& runner_options, const std::vector<std::string>& updater_arguments,
                   std::chrono::milliseconds limit = std::chrono::seconds(30),
                   const std::vector<std::string>& launcher = {},
                   virtual_board::ErrorOutput error_output = virtual_board::ErrorOutput::piped) const;

private:
    std::string folder_;
    std::vector<std::string> preload_options_;
};

std::string updater_path();

}  // namespace fault_sweeps

#endif
