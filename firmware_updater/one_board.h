#ifndef LUMORA_FIRMWARE_UPDATER_ONE_BOARD_H
#define LUMORA_FIRMWARE_UPDATER_ONE_BOARD_H

// The board of a run without --all: there must be exactly one.

#include <optional>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/updater_options.h"

// The one supported board (the one at options.port_path when given), after
// --wait when there is none yet, open and locked; nothing when the run must
// end with status 1.
std::optional<DeviceSelection> select_device(const UpdaterOptions& options);

#endif
