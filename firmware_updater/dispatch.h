#ifndef LUMORA_FIRMWARE_UPDATER_DISPATCH_H
#define LUMORA_FIRMWARE_UPDATER_DISPATCH_H

#include "firmware_updater/device_selection.h"
#include "firmware_updater/operation_inputs.h"
#include "firmware_updater/updater_options.h"

// Runs the one operation of the options on the inputs read for it; returns the exit status.
int dispatch_operation(const UpdaterOptions& options, OperationInputs inputs, DeviceSelection& selection);

// Reading a flash back: comparing it with an image, saving it into a file.
int verify_flash(const UpdaterOptions& options, Operation operation, std::vector<unsigned char> image,
                 DeviceSelection& selection);
int save_flash(const UpdaterOptions& options, Operation operation, OutputFile output, DeviceSelection& selection);

// From validation on: checks the options, loads the inputs, selects the board and
// runs the operation; returns the exit status.
int run_from_validation(UpdaterOptions& options);

int write_serial(const UpdaterOptions& options, const SerialNumber& serial, DeviceSelection& selection);
int read_serial(const UpdaterOptions& options, DeviceSelection& selection);

#endif
