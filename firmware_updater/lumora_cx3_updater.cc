// One-shot updater for the camera board: programs the controller firmware or
// the FPGA bitstream into SPI flash, loads a boot image into controller RAM,
// or writes/reads the board serial number.

#include "firmware_updater/device_listing.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/guarded_run.h"
#include "firmware_updater/process_setup.h"
#include "firmware_updater/run_report.h"
#include "firmware_updater/updater_options.h"

namespace {

int run_updater(int argc, char** argv) {
    // Keeps the first Error line for a result; it changes no line.
    const Lumora::ThreadLog log("");
    UpdaterOptions options;
    if (auto status = parse_command_line(argc, argv, options)) {
        // Help and the version end here with 0: no run, nothing to record.
        if (*status != 0 && (options.json || asks_for_json(argc, argv))) {
            report_refused_command_line(*status, log.firstError());
        }
        return *status;
    }
    // --all with --list is refused with the other options' errors, in a line of its own.
    if (options.list && !options.all) {
        if (auto status = validate_list_options(options)) {
            return *status;
        }
        return list_devices(options.json);
    }
    if (options.json || options.record) {
        return run_reported(options, [&options] { return run_from_validation(options); });
    }
    return run_from_validation(options);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    return guarded_run([argc, argv] { return run_updater(argc, argv); });
}
