#ifndef LUMORA_FIRMWARE_UPDATER_UPDATER_OPTIONS_H
#define LUMORA_FIRMWARE_UPDATER_UPDATER_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/port_path.h"

struct UpdaterOptions {
    bool usb_fpga = false;
    bool usb_fw = false;
    bool usb_recov = false;
    bool usb_read_serial = false;
    // With --usb-fpga or --usb-fw: compare the flash with the file instead of writing it.
    bool verify_only = false;
    // With --usb-fpga or --usb-fw: leave the erase blocks that hold the image already.
    bool skip_unchanged = false;
    bool usb_save_fpga = false;
    bool usb_save_fw = false;
    std::optional<std::string> size;  // as given with --size
    std::uint64_t save_size = 0;      // bytes to save, set by validation from `size`
    std::string usb_write_serial;
    std::string board_revision = "revB";
    std::string firmware_path;
    bool verbose = false;
    bool quiet = false;
    // The plain per-sector lines even on a terminal.
    bool no_progress = false;
    std::uint8_t eeprom_address = 0;
    bool list = false;
    // The operation on every supported board that opens, all at once.
    bool all = false;
    std::optional<std::string> port;          // as given with --port
    std::optional<usb::PortPath> port_path;   // set by validation from `port`
    std::optional<std::string> wait;          // as given with --wait
    // How long to wait for a board to appear, and after a RAM load for it to come
    // back; 0: not at all. Set by validation from `wait`.
    int wait_seconds = 0;
    std::optional<std::string> expect;  // as given with --expect
    // With --all: how many boards must be found; 0: any number. Set by validation from `expect`.
    int expected_boards = 0;
    // The journal of kept bytes that --restore writes back.
    std::optional<std::string> restore;
    // --station: every port served on its own until a signal stops the run.
    // Each step's file follows its switch (--usb-fw FILE); --port may repeat.
    bool station = false;
    std::string station_boot;                  // after --usb-recov
    std::string station_firmware;              // after --usb-fw
    std::string station_fpga;                  // after --usb-fpga
    std::optional<std::string> serial_ledger;  // --serial-from LEDGER
    std::vector<std::string> ports;            // each --port as given
    std::vector<usb::PortPath> port_paths;     // set by validation from `ports`
    // Standard output carries JSON Lines only: progress events and results.
    bool json = false;
    std::optional<std::string> record;  // as given with --record: the file each result is appended to
    std::optional<std::string> retries_given;  // as given with --retries
    // How many more times a failed block, read or request is tried (0 to 10). Set by validation.
    int retries = 0;
};

// Each returns the exit status when the run ends here, or nothing to go on.
// Parsing also applies --verbose or --quiet to the process-wide log threshold.
std::optional<int> parse_command_line(int argc, const char* const argv[], UpdaterOptions& options);
std::optional<int> validate_options(UpdaterOptions& options);
// --list shows the devices and runs nothing else: an operation or option it
// would leave unused is refused, as an option without its operation is.
std::optional<int> validate_list_options(const UpdaterOptions& options);

#endif
