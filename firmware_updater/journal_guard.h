#ifndef LUMORA_FIRMWARE_UPDATER_JOURNAL_GUARD_H
#define LUMORA_FIRMWARE_UPDATER_JOURNAL_GUARD_H

// The front end's guard of the bytes a block rewrite keeps: a journal in the
// journal folder for the board, the flash and the block, written whole before
// the erase and removed once they are back.

#include <string>

#include "boards/utils/kept_bytes_guard.h"
#include "firmware_updater/device_selection.h"
#include "firmware_updater/operation.h"

// The guard for `flash` (of sectors of `sector_size` bytes) on the selected
// board. `left` names the journal of a rewrite that did not get its kept bytes
// back, while it is there; it must outlive the guard's use.
KeptBytesGuard journal_guard(FlashImage flash, long sector_size, const DeviceSelection& selection, std::string& left);

// When a journal is left: the Error line that names it and the command that restores it.
void report_journal_left(const std::string& left, const DeviceSelection& selection);

#endif
