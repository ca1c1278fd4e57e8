#ifndef LUMORA_FIRMWARE_UPDATER_DISPATCH_H
#define LUMORA_FIRMWARE_UPDATER_DISPATCH_H

#include "firmware_updater/device_selection.h"
#include "firmware_updater/updater_options.h"

// Runs the one operation the options ask for; returns the exit status.
int dispatch_operation(const UpdaterOptions& options, DeviceSelection& selection);

int write_serial(const UpdaterOptions& options, DeviceSelection& selection);
int read_serial(const UpdaterOptions& options, DeviceSelection& selection);

#endif
