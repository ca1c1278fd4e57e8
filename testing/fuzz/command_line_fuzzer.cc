// The option parser and validator on any argument list (the input split at
// NUL bytes): they end the run with 0 or 1 or go on with a consistent record
// that names one operation at most, with its file when it takes one (and its
// size when it saves a flash), and never throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_updater/operation.h"
#include "firmware_updater/updater_options.h"
#include "usb/port_path.h"
#include "testing/fuzz/fuzz_output.h"

namespace {

std::vector<std::string> split_arguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments = {"lumora_cx3_updater"};
    if (size == 0) return arguments;
    arguments.emplace_back();
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[k]));
        }
    }
    return arguments;
}

void check_exit_status(const std::optional<int>& status) {
    if (status && *status != 0 && *status != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    discard_standard_output();  // --version prints there
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    discard_log_output();  // again each time: --quiet or --verbose of the last input changed the threshold
    const std::vector<std::string> arguments = split_arguments(data, size);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    UpdaterOptions options;
    const auto parsed = parse_command_line(static_cast<int>(arguments.size()), argv.data(), options);
    check_exit_status(parsed);
    if (parsed) return 0;

    const auto validated = validate_options(options);
    check_exit_status(validated);
    if (validated) return 0;
    // One operation a run, with a file exactly when it takes one.
    const std::vector<Operation> named = named_operations(options);
    if (named.size() > 1) std::abort();
    const bool needs_file = !named.empty() && takes_file(named.front());
    if (needs_file == options.firmware_path.empty()) std::abort();
    if (options.verbose && options.quiet) std::abort();
    // --verify-only only with a flash to verify; --size with a save, and a save with a size.
    if (options.verify_only && !options.usb_fpga && !options.usb_fw) std::abort();
    const bool saves = !named.empty() && saves_flash(named.front());
    if (options.size.has_value() != saves) std::abort();
    if (saves && options.save_size == 0) std::abort();
    const bool rev_a = options.board_revision == "revA" && options.eeprom_address == 0x50;
    const bool rev_b = options.board_revision == "revB" && options.eeprom_address == 0x5E;
    if (!rev_a && !rev_b) std::abort();
    // An accepted port is written exactly as Linux writes it, so it names one port only.
    if (options.port.has_value() != options.port_path.has_value()) std::abort();
    if (options.port && usb::format_port_path(*options.port_path) != *options.port) std::abort();
    // An accepted wait is 1 to 600 seconds, written as plain decimal; none means no wait.
    if (options.wait.has_value() != (options.wait_seconds != 0)) std::abort();
    if (options.wait && (options.wait_seconds < 1 || options.wait_seconds > 600 ||
                         std::to_string(options.wait_seconds) != *options.wait)) {
        std::abort();
    }
    return 0;
}
