#ifndef LUMORA_FIRMWARE_UPDATER_STATION_VISIT_H
#define LUMORA_FIRMWARE_UPDATER_STATION_VISIT_H

// One visit of a board at a station's port: from the moment it appears there
// to what the operator does next. The station applies the steps that fit
// what the board is now:
//   - a boot loader (CYBOOT) gets the RAM load, and the visit follows it to
//     its comeback at the same port as the flash programmer;
//   - a board that can be flashed gets the FPGA then the firmware flash, each
//     writing only the blocks that differ (a blank block without an erase);
//   - a camera board whose serial number is not set (reads ffffffffffffffff)
//     gets the next number of the ledger, claimed before it is written and
//     read back after;
// and ends with what the operator must do: take it out (done or failed), or
// plug it in again, when a serial number is still to be written and the
// board does not run the camera's new firmware yet.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/operation_inputs.h"
#include "firmware_updater/run_record.h"
#include "firmware_updater/updater_options.h"

struct VisitStep {
    enum class Kind { ram_load, fpga, firmware, serial };
    enum class Result { done, unchanged, failed, stopped };

    Kind kind = Kind::ram_load;
    Result result = Result::failed;
    std::string detail;  // "3 of 5 blocks changed", "serial number 0x...": what the row and a record show
    std::chrono::steady_clock::duration elapsed{};
};

// A visit's whole account, as a plain value: the row, the summary and any
// record of the run are made from it alone.
struct VisitResult {
    enum class End { done, plug_in_again, failed, stopped };

    std::string port;       // the station's name of the port
    std::string board;      // what appeared: CYBOOT, CYFLASH, HOLM, ...
    std::string board_now;  // what it is at the end (after a RAM load, what came back)
    End end = End::failed;
    std::vector<VisitStep> steps;
    std::optional<std::uint64_t> serial;  // written in this visit, or found set
    bool serial_was_set = false;          // found set: nothing claimed
    bool ledger_used_up = false;          // no number was left for it
    std::string reason;                   // the first Error line of the visit
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::duration elapsed{};
    // When the run keeps a record (--json, --record): the visit's, closed,
    // with each step's own record in it.
    std::optional<RunRecord> record;
};

// "RAM load", "FPGA", "firmware", "serial number".
const char* name_of(VisitStep::Kind kind);

// What the port's row says once the visit is over:
// "take it out: done in 3.2 s, serial number 0x00000000000004d2",
// "plug it in again: the new firmware needs a power cycle before the serial number can be written",
// "take it out: FAILED: Error while flashing".
std::string operator_instruction(const VisitResult& visit);

// Serves the board now at `port`, in the selection's own libusb context and
// on its progress row, with the station's `options` and `inputs`; lets the
// board go before it returns. Every line of the visit is logged on the
// calling thread, whose prefix names the port.
VisitResult serve_visit(const UpdaterOptions& options, const StationInputs& inputs, const std::string& port_name,
                        const usb::PortPath& port, DeviceSelection& selection);

#endif
