#ifndef LUMORA_FIRMWARE_UPDATER_BOARD_WAIT_H
#define LUMORA_FIRMWARE_UPDATER_BOARD_WAIT_H

// Waiting for a board that is not there yet: one plugged in after the run
// started, or one that left the bus to start the image a RAM load gave it and
// comes back as that image enumerates. libusb keeps its device list from its
// own hotplug monitor, so a look at the list every 100 ms sees a board soon
// after the kernel announces it (a machine always has its root hubs, which is
// what lets that monitor run).

#include <libusb.h>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/updater_options.h"

// Returns once a supported board (the one at the physical port options.port_path
// names, when given) is in the device list, or after options.wait_seconds; at
// once, saying nothing, when one is there already or no wait was asked for.
// Otherwise one Info line says what it waits for. Boards plugged in together
// are counted together: after the first appears the list is looked at once more.
void wait_for_candidates(libusb_context* context, const UpdaterOptions& options);

// --all with options.wait_seconds: waits for a first supported board as
// wait_for_candidates does, then until the set of supported boards has stayed
// the same for 1.5 s, or until the wait is up.
void wait_for_every_board(libusb_context* context, const UpdaterOptions& options);

// After a RAM load's start request, with options.wait_seconds: lets the board
// go (its handle and lock are those of a device node about to vanish), waits
// for a board to come back at the same physical port, on either of its buses,
// and says what came back where. Returns the exit status: 0 for the image's
// own device, 1 for the boot loader again or nothing in time, 128 + N when
// signal N asked the run to stop.
int confirm_board_came_back(const UpdaterOptions& options, DeviceSelection& selection);

#endif
