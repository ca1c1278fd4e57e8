/*
 * Compares the memories and output a finished run left behind with what its operation allows, and
 * collects one text for each mismatch. Runs that hung, ended with an unexpected status or saved no
 * memories are reported alone, since comparing their state would say nothing useful. For the
 * others, bytes outside the targets are held against the state before the run, whatever the
 * status. Only status 0 brings the comparison with the intended state, so a failed run may leave
 * its target half written.
 */
#include "testing/fault_sweeps/run_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace fault_sweeps {
namespace {

// RAM is not in this list: it is kept as a map of addresses to bytes, so it has checks of its own.
constexpr Memory kMemories[] = {Memory::firmware_flash, Memory::fpga_flash, Memory::eeprom};

// Regions are half open: one from 0x1000 to 0x2000 holds 0x1FFF but not 0x2000. An operation
// without targets makes every byte count as outside.
bool in_targets(const Operation& operation, Memory memory, std::size_t at) {
    for (const Region& region : operation.targets) {
        if (region.memory == memory && at >= region.begin && at < region.end) {
            return true;
        }
    }
    return false;
}

std::string hex(std::size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zx", value);
    return text;
}

// "N byte(s), the first at 0x..." over the differing bytes that `counts` keeps; empty when none.
template <typename Pick>
std::string differences(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> actual, Pick counts) {
    // Both loops below index the two spans by the expected size, so unequal sizes must end here.
    if (expected.size() != actual.size()) {
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    }
    constexpr std::size_t chunk = 4096;
    std::size_t count = 0, first = 0;
    for (std::size_t start = 0; start < expected.size(); start += chunk) {
        const std::size_t end = std::min(start + chunk, expected.size());
        // Memories are large and mostly equal, so equal chunks are skipped whole and only a
        // differing one is walked byte by byte.
        if (std::memcmp(expected.data() + start, actual.data() + start, end - start) == 0) {
            continue;
        }
        for (std::size_t at = start; at < end; ++at) {
            // The order matters: the counter moves only for a differing byte that the filter
            // keeps, and its old value is 0 just once. With differences at 5 and 9, and 5 filtered
            // out, the result is 1 byte, the first at 0x9.
            if (expected[at] != actual[at] && counts(at) && count++ == 0) {
                first = at;
            }
        }
    }
    if (count == 0) {
        return {};
    }
    return std::to_string(count) + " byte(s), the first at " + hex(first);
}

bool ram_holds_sections(const Operation& operation, const RamState& ram) {
    std::size_t expected = 0;
    for (const RamSection& section : operation.ram_sections) {
        for (std::size_t i = 0; i < section.data.size(); ++i) {
            const auto found = ram.bytes.find(static_cast<std::uint32_t>(section.address + i));
            if (found == ram.bytes.end() || found->second != section.data[i]) {
                return false;
            }
        }
        expected += section.data.size();
    }
    // Every section byte was found above, so an equal total means there are no extra ones:
    // sections of 4 and 8 bytes need exactly 12 entries. This relies on sections that do not
    // overlap, as a shared address would be counted twice.
    return ram.bytes.size() == expected;
}

bool inside_a_section(const Operation& operation, std::uint32_t address) {
    for (const RamSection& section : operation.ram_sections) {
        // The first test keeps the subtraction from wrapping. For 0x10 bytes at 0x100, address
        // 0x10F gives offset 0xF, inside, and 0x110 gives 0x10, outside.
        if (address >= section.address && address - section.address < section.data.size()) {
            return true;
        }
    }
    return false;
}

// The entry address is dereferenced here, so callers must first make sure the operation has one.
bool start_request_sent(const Operation& operation, const UpdaterRun& run) {
    for (const Transfer& transfer : run.transcript) {
        // The address travels in two halves, the high one in index: 0x40001234 is index 0x4000 and
        // value 0x1234. Zero length tells a start from a request that carries data.
        if (transfer.request == 0xA0 && !transfer.is_in() && transfer.length == 0 &&
            (static_cast<std::uint32_t>(transfer.index) << 16 | transfer.value) == *operation.entry_address) {
            return true;
        }
    }
    return false;
}

bool printed_line(const std::string& text, const std::string& wanted) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Log lines end with the statement's separator blank.
        if (line == wanted || line == wanted + " ") {
            return true;
        }
    }
    return false;
}

void check_outside_targets(const Operation& operation, const UpdaterRun& run, std::vector<std::string>& broken) {
    for (Memory memory : kMemories) {
        const std::string changed = differences(operation.before.of(memory), run.after.of(memory),
                                                [&](std::size_t at) { return !in_targets(operation, memory, at); });
        if (!changed.empty()) {
            broken.push_back(std::string(name_of(memory)) + " changed outside the target: " + changed);
        }
    }
    for (const auto& [address, byte] : run.ram.bytes) {
        (void)byte;
        if (!inside_a_section(operation, address)) {
            broken.push_back("RAM written outside the image's sections, at " + hex(address));
            // One stray address is enough; going on would add a text for each byte.
            break;
        }
    }
}

void check_success(const Operation& operation, const UpdaterRun& run, std::vector<std::string>& broken) {
    for (Memory memory : kMemories) {
        const std::string wrong = differences(operation.intended.of(memory), run.after.of(memory),
                                              [](std::size_t) { return true; });
        if (!wrong.empty()) {
            broken.push_back("exit status 0, but the " + std::string(name_of(memory)) +
                             " is not as intended: " + wrong);
        }
    }
    if (!ram_holds_sections(operation, run.ram)) {
        broken.push_back("exit status 0, but the RAM does not hold exactly the image's sections");
    }
    if (operation.entry_address && !start_request_sent(operation, run)) {
        broken.push_back("exit status 0, but no start request was sent");
    }
    if (operation.serial_number) {
        const std::string line = "Serial number read is: " + *operation.serial_number;
        if (!printed_line(run.process.err, line)) {
            broken.push_back("exit status 0, but \"" + line + "\" was not printed");
        }
    }
}

// A script takes standard output as the number: it holds the number alone after
// a success and nothing at all after a failure, never a number read wrong.
void check_serial_output(const std::string& number, const UpdaterRun& run, std::vector<std::string>& broken) {
    const std::string expected = run.process.exit_status == 0 ? number + "\n" : "";
    if (run.process.out != expected) {
        broken.push_back("exit status " + std::to_string(run.process.exit_status) + ", but standard output is \"" +
                         run.process.out + "\"");
    }
}

}  // namespace

std::vector<std::string> broken_promises(const Operation& operation, const UpdaterRun& run) {
    std::vector<std::string> broken;
    if (run.process.timed_out) {
        broken.push_back("did not end in time (hang)");
        return broken;
    }
    // A run ended by a signal status, such as 130 for SIGINT, is reported here too.
    if (run.process.exit_status != 0 && run.process.exit_status != 1) {
        broken.push_back("exit status " + std::to_string(run.process.exit_status) +
                         " (crash or runner error); standard error:\n" + run.process.err);
        return broken;
    }
    if (!run.saved) {
        broken.push_back("the runner did not save the board's memories");
        return broken;
    }
    check_outside_targets(operation, run, broken);
    if (run.process.exit_status == 0) {
        check_success(operation, run, broken);
    }
    if (operation.serial_number) {
        check_serial_output(*operation.serial_number, run, broken);
    }
    return broken;
}

}  // namespace fault_sweeps
