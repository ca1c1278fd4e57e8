// Reading a flash back through the sector reads only: comparing it with an
// image, and saving its start into a file.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "boards/utils/flash_cmd.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/flash_recording.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/operation_progress.h"
#include "usb/phase_time.h"
#include "usb/stop_request.h"

namespace {

// A line for a person: the first few sector numbers, then how many more.
constexpr std::size_t listed_sectors = 8;

std::string sector_list(const std::vector<long>& sectors) {
    std::string text;
    for (std::size_t i = 0; i < sectors.size() && i < listed_sectors; ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(sectors[i]);
    }
    if (sectors.size() > listed_sectors) {
        text += " and " + std::to_string(sectors.size() - listed_sectors) + " more";
    }
    return text;
}

}  // namespace

int verify_flash(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                 DeviceSelection& selection) {
    FlashCmd commands = flash_command_set(operation);
    const std::string flash = name_of(flash_of(operation));
    const auto sectors = static_cast<long>(image.size() / static_cast<std::size_t>(commands.sector_size));
    OperationProgress progress(options, selection, "Verifying " + flash, image.size());
    std::vector<long> differing;
    FlashRecording recording(commands, image.size());
    // Every read of a verify compares the flash with the image.
    const usb::VerifyingReads verifying;
    // A lost board or a stop has been reported in one line by the flash layer.
    const int result = commands.verify(selection.handle, std::move(image), 0, differing, progress.observer());
    recording.read(differing.size());
    if (result != 0) {
        return result == FlashCmd::stopped ? usb::stop_exit_status() : 1;
    }
    progress.finish(static_cast<int>(differing.size()));
    if (differing.empty()) {
        UPDATER_LOG(Info) << Lumora::noSeparator << "The " << flash << " flash holds the image: " << sectors
                          << " sectors verified";
        return 0;
    }
    UPDATER_LOG(Error) << Lumora::noSeparator << "The " << flash << " flash differs from the image in "
                       << differing.size() << " of " << sectors << " sectors: " << sector_list(differing);
    return 1;
}

int save_flash(const UpdaterOptions& options, Operation operation, OutputFile output, DeviceSelection& selection) {
    FlashCmd commands = flash_command_set(operation);
    const std::string flash = name_of(flash_of(operation));
    OperationProgress progress(options, selection, "Reading " + flash, options.save_size);
    const auto keep = [&output](const unsigned char* data, std::size_t size) { return output.write(data, size); };
    FlashRecording recording(commands, options.save_size);
    const int result = commands.read_flash(selection.handle, options.save_size, keep, progress.observer());
    recording.read(0);
    if (result == FlashCmd::stopped) {
        // Said in one line by the flash layer; the temporary file goes with `output`.
        return usb::stop_exit_status();
    }
    const bool saved = result == 0 && output.commit();
    note_saved_file(output.path(), saved ? std::optional<std::uint64_t>(options.save_size) : std::nullopt,
                    saved ? recording.readback_sha256() : std::nullopt);
    if (!saved) {
        if (result == 0) {
            note_failure(FailureClass::output);
        }
        UPDATER_LOG(Error) << "Nothing saved to" << output.path();
        return 1;
    }
    progress.finish();
    UPDATER_LOG(Info) << Lumora::noSeparator << "Saved " << options.save_size << " bytes of the " << flash
                      << " flash to " << output.path();
    return 0;
}
