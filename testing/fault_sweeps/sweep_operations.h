#ifndef LUMORA_TESTING_FAULT_SWEEPS_SWEEP_OPERATIONS_H
#define LUMORA_TESTING_FAULT_SWEEPS_SWEEP_OPERATIONS_H

// Each operation of the command line as a fault sweep sees it: the board it runs
// against (old, non-erased contents around the target), the files and arguments,
// the region it may change, and how the board must look once it succeeded.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"

namespace fault_sweeps {

struct Region {
    Memory memory;
    std::size_t begin;
    std::size_t end;  // one past the last byte
};

struct RamSection {
    std::uint32_t address;
    Bytes data;
};

struct Operation {
    std::string name;
    std::vector<std::string> board_options;  // runner options that describe the board
    BoardMemories before;
    std::vector<std::pair<std::string, Bytes>> inputs;  // files for the updater, by name
    std::vector<std::string> arguments;                 // "@name" stands for the input file's path
    std::vector<Region> targets;                        // bytes the operation may change
    BoardMemories intended;                             // every memory after a success
    std::vector<RamSection> ram_sections;               // boot loader RAM after a success
    std::optional<std::uint32_t> entry_address;         // start request of a success
    std::optional<std::string> serial_number;           // what a successful read reports, "0x" and 16 digits
    // Stored data is read back by the operation, so data damaged on its way to the
    // board must be caught. Otherwise only damaged answers are swept.
    bool stores_are_read_back = false;
    // The request whose answer is what a read reports: damage to that answer cannot be
    // told from data, so it is not swept with damaged data.
    std::optional<std::uint8_t> reported_answer_request;
    // Positions swept when a run has more transfers than these add up to: the first
    // `head`, the last `tail`, and `middle` spread evenly in between.
    int head = 0;
    int tail = 0;
    int middle = 0;
};

enum class OperationId { fpga_flash, firmware_flash, serial_to_flash_record, serial_to_eeprom,
                         serial_from_eeprom, serial_from_flash_record, ram_load,
                         // A bitstream as large as the FPGA flash: 16 MiB, 12,800 transfers.
                         fpga_flash_whole };

Operation make_operation(OperationId id);
// Writing an image of `image_size` bytes of pattern with `option` (--usb-fpga,
// --usb-fw) into `memory`, whose sectors are `sector_size` bytes.
Operation image_flash(const char* name, const char* option, Memory memory, std::size_t sector_size,
                      std::size_t image_size);
const char* name_of(OperationId id);

// The operation's command line on `bench`: its input files written there, "@name"
// replaced by their paths.
std::vector<std::string> resolved_arguments(const Operation& operation, const BoardBench& bench);

// Deterministic bytes that are neither erased (0xFF) nor blank: old contents and images.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed);

// An FX3 boot image holding `sections`, then the end record with `entry` and the checksum.
Bytes boot_image(const std::vector<RamSection>& sections, std::uint32_t entry);

}  // namespace fault_sweeps

#endif
