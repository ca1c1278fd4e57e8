#ifndef LUMORA_FIRMWARE_UPDATER_DISPATCH_H
#define LUMORA_FIRMWARE_UPDATER_DISPATCH_H

#include "firmware_updater/device_selection.h"
#include "firmware_updater/operation_inputs.h"
#include "firmware_updater/updater_options.h"

// Runs the one operation of the options on the inputs read for it; returns the exit status.
int dispatch_operation(const UpdaterOptions& options, OperationInputs inputs, DeviceSelection& selection);

// Writes the image into the operation's flash (only the blocks that differ
// with options.skip_unchanged, which `changed` then counts); the exit status.
int flash_image(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                DeviceSelection& selection, FlashCmd::ChangedBlocks* changed = nullptr);

// Reading a flash back: comparing it with an image, saving it into a file.
int verify_flash(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                 DeviceSelection& selection);
int save_flash(const UpdaterOptions& options, Operation operation, OutputFile output, DeviceSelection& selection);

// From validation on: checks the options, loads the inputs, selects the board and
// runs the operation; returns the exit status.
int run_from_validation(UpdaterOptions& options);

int write_serial(const UpdaterOptions& options, const SerialNumber& serial, DeviceSelection& selection);
int read_serial(const UpdaterOptions& options, DeviceSelection& selection);
// The serial number the board holds, from where its system identifier says;
// nothing once the Error lines that say why are logged.
std::optional<std::uint64_t> read_stored_serial(const UpdaterOptions& options, DeviceSelection& selection);

#endif
