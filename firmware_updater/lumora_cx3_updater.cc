// One-shot updater for the camera board: programs the controller firmware or
// the FPGA bitstream into SPI flash, loads a boot image into controller RAM,
// or writes/reads the board serial number.

#include "firmware_updater/device_listing.h"
#include "firmware_updater/device_selection.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/updater_options.h"

int main(int argc, char** argv) {
    UpdaterOptions options;
    if (auto status = parse_command_line(argc, argv, options)) {
        return *status;
    }
    if (options.list) {
        return list_devices();
    }
    if (auto status = validate_options(options)) {
        return *status;
    }
    auto selection = select_device(options);
    if (!selection) {
        return 1;
    }
    return dispatch_operation(options, *selection);
}
