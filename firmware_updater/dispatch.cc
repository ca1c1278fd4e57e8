#include "firmware_updater/dispatch.h"

#include <string>
#include <utility>

#include "boards/utils/fx3_boot_image.h"
#include "boards/utils/utils_fx3_ram_flash.h"
#include "firmware_updater/all_boards.h"
#include "firmware_updater/board_wait.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/journal_folder.h"
#include "firmware_updater/journal_guard.h"
#include "firmware_updater/one_board.h"
#include "firmware_updater/flash_recording.h"
#include "firmware_updater/operation_progress.h"
#include "firmware_updater/restore.h"
#include "firmware_updater/station.h"
#include "firmware_updater/run_report.h"
#include "usb/retries.h"
#include "usb/stop_request.h"

namespace {

int write_flash_image(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                      DeviceSelection& selection, FlashCmd& commands, FlashCmd::ChangedBlocks* changed) {
    const std::string phase = std::string("Flashing ") + name_of(flash_of(operation));
    OperationProgress progress(options, selection, phase, image.size());
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    FlashRecording recording(commands, image.size());
    const int result = options.skip_unchanged
                           ? commands.flash_changed_blocks(selection.handle, std::move(image), 0, &errors, blocks,
                                                           progress.observer())
                           : commands.flash(selection.handle, std::move(image), 0, -1, &errors, progress.observer());
    if (changed != nullptr) {
        *changed = blocks;
    }
    recording.written(errors, options.skip_unchanged ? &blocks : nullptr);
    if (result == FlashCmd::stopped) {
        // The flash layer has said how far the new image got; the same command finishes it.
        return usb::stop_exit_status();
    }
    if (result == FlashCmd::board_lost) {
        // The flash layer has said in one Error line that the board was lost;
        // counting the sectors left unwritten as errors would only repeat it.
        UPDATER_LOG(Info) << "Please, unplug the camera to reset it";
        return 1;
    }
    if (result != 0) {
        UPDATER_LOG(Error) << "Error while flashing";
    } else {
        progress.finish(errors);
        if (options.skip_unchanged) {
            UPDATER_LOG(Info) << Lumora::noSeparator << phase << ": " << blocks.changed << " of " << blocks.blocks
                              << " blocks changed, " << blocks.unerased << " of them written without an erase, "
                              << blocks.blocks - blocks.changed << " already held the image";
        }
        UPDATER_LOG(Info) << "Done";
    }
    if (errors > 0) {
        UPDATER_LOG(Error) << "Flashed" << errors << "error(s)";
    }
    UPDATER_LOG(Info) << "Please, unplug the camera to reset it";
    // A script must be able to tell a failed flash from a good one.
    return result != 0 || errors > 0 ? 1 : 0;
}

}  // namespace

// A journal the flash left is named last: the run's first Error line says what went wrong.
int flash_image(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                DeviceSelection& selection, FlashCmd::ChangedBlocks* changed) {
    FlashCmd commands = flash_command_set(operation);
    std::string journal_left;
    commands.kept_bytes_guard = journal_guard(flash_of(operation), commands.sector_size, selection, journal_left);
    const int status = write_flash_image(options, operation, std::move(image), selection, commands, changed);
    report_journal_left(journal_left, selection);
    return status;
}

namespace {

int load_to_ram(const UpdaterOptions& options, const std::vector<unsigned char>& image, DeviceSelection& selection) {
    OperationProgress progress(options, selection, "Loading RAM", image.size());
    const int result =
        LoadApplicativeFirmwareToFx3RAM::download_image_to_ram(selection.handle, image, progress.observer());
    if (result == boot_download_stopped) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Loading RAM stopped by " << usb::signal_name(usb::stop_signal())
                           << ": the controller still runs its boot loader; run the same command again";
        return usb::stop_exit_status();
    }
    if (result != 0) {
        UPDATER_LOG(Error) << "Could not load firmware to RAM. Error:" << result;
        return 1;
    }
    progress.finish();
    UPDATER_LOG(Info) << "Firmware loaded to ram";
    // Whether the image started shows only in what comes back on the bus.
    if (options.wait_seconds == 0) {
        return 0;
    }
    const int status = confirm_board_came_back(options, selection);
    if (status == 1) {
        note_failure(FailureClass::not_started);
    }
    return status;
}

// A run that ended well on retries says so last: a link that needs them is
// worth a look before it fails for good.
int with_retries_line(int status) {
    if (status == 0 && usb::retries_taken() > 0) {
        UPDATER_LOG(Info) << Lumora::noSeparator << "Took " << usb::retries_text(usb::retries_taken())
                          << " (--retries " << usb::retry_limit() << ")";
    }
    return status;
}

}  // namespace

int dispatch_operation(const UpdaterOptions& options, OperationInputs inputs, DeviceSelection& selection) {
    switch (inputs.operation) {
    case Operation::flash_fpga:
    case Operation::flash_firmware: return flash_image(options, inputs.operation, std::move(inputs.image), selection);
    case Operation::verify_fpga:
    case Operation::verify_firmware: return verify_flash(options, inputs.operation, std::move(inputs.image), selection);
    case Operation::save_fpga:
    case Operation::save_firmware: return save_flash(options, inputs.operation, std::move(*inputs.output), selection);
    case Operation::load_to_ram: return load_to_ram(options, inputs.image, selection);
    case Operation::write_serial: return write_serial(options, inputs.serial, selection);
    case Operation::read_serial: return read_serial(options, selection);
    case Operation::restore_kept_bytes: return restore_kept_bytes(*options.restore, inputs.image, selection);
    case Operation::none: break;
    }
    return 0;
}

int run_from_validation(UpdaterOptions& options) {
    if (auto status = validate_options(options)) {
        note_failure(FailureClass::usage);
        return *status;
    }
    warn_of_journals_left(options.restore);
    usb::set_retry_limit(options.retries);
    usb::reset_retries_taken();
    if (options.station) {
        const auto station_inputs = load_station_inputs(options);
        if (!station_inputs) {
            note_failure(FailureClass::input);
            return 1;
        }
        return run_station(options, *station_inputs);
    }
    // Files and serial text first: the operator fixes them without touching the board.
    auto inputs = load_inputs(options);
    if (!inputs) {
        note_failure(FailureClass::input);
        return 1;
    }
    if (options.all) {
        return with_retries_line(run_on_all_boards(options, *inputs));
    }
    auto selection = select_device(options);
    if (!selection) {
        return 1;
    }
    // From here on a signal lets the operation end where it leaves the board whole.
    const usb::StopOnSignals stop_on_signals;
    const int status = with_retries_line(dispatch_operation(options, std::move(*inputs), *selection));
    note_board_end(selection->handle);
    return status;
}
