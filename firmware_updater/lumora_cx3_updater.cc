// One-shot updater for the camera board: programs the controller firmware or
// the FPGA bitstream into SPI flash, loads a boot image into controller RAM,
// or writes/reads the board serial number.

#include <exception>

#include "firmware_updater/device_listing.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/process_setup.h"
#include "firmware_updater/updater_options.h"

namespace {

int run_updater(int argc, char** argv) {
    UpdaterOptions options;
    if (auto status = parse_command_line(argc, argv, options)) {
        return *status;
    }
    // --all with --list is refused with the other options' errors, in a line of its own.
    if (options.list && !options.all) {
        if (auto status = validate_list_options(options)) {
            return *status;
        }
        return list_devices();
    }
    return run_from_validation(options);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    // Whatever escapes, a script gets one line and status 1, never an abort.
    try {
        return run_updater(argc, argv);
    } catch (const std::exception& error) {
        UPDATER_LOG(Error) << "Unexpected error:" << error.what();
    } catch (...) {
        UPDATER_LOG(Error) << "Unexpected error";
    }
    return 1;
}
