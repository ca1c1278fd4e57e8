#include "firmware_updater/dispatch.h"

#include "boards/utils/utils_fx3_ram_flash.h"
#include "firmware_updater/front_end_log.h"

namespace {

int flash_image(FlashCmd command_set, const UpdaterOptions& options, DeviceSelection& selection) {
    int errors = 0;
    const int result = command_set.flash(selection.handle, options.firmware_path.c_str(), 0, -1, 0, &errors);
    if (result != 0) {
        UPDATER_LOG(Error) << "Error while flashing";
    } else {
        UPDATER_LOG(Info) << "Done";
    }
    if (errors > 0) {
        UPDATER_LOG(Error) << "Flashed" << errors << "error(s)";
    }
    UPDATER_LOG(Info) << "Please, unplug the camera to reset it";
    // A script must be able to tell a failed flash from a good one.
    return result != 0 || errors > 0 ? 1 : 0;
}

int load_to_ram(const UpdaterOptions& options, DeviceSelection& selection) {
    const int result = LoadApplicativeFirmwareToFx3RAM::download_to_ram(selection.handle,
                                                                         options.firmware_path.c_str());
    if (result != 0) {
        UPDATER_LOG(Error) << "Could not load firmware to RAM. Error:" << result;
        return 1;
    }
    UPDATER_LOG(Info) << "Firmware loaded to ram";
    return 0;
}

}  // namespace

int dispatch_operation(const UpdaterOptions& options, DeviceSelection& selection) {
    const bool has_path = !options.firmware_path.empty();
    if (options.usb_fpga && has_path) {
        return flash_image(FlashCmd::fpga_command_set(), options, selection);
    }
    if (options.usb_fw && has_path) {
        return flash_image(FlashCmd::fx3_command_set(), options, selection);
    }
    if (options.usb_recov && has_path) {
        return load_to_ram(options, selection);
    }
    if (!options.usb_write_serial.empty()) {
        return write_serial(options, selection);
    }
    if (options.usb_read_serial) {
        return read_serial(options, selection);
    }
    return 0;
}
