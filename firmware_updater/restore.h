#ifndef LUMORA_FIRMWARE_UPDATER_RESTORE_H
#define LUMORA_FIRMWARE_UPDATER_RESTORE_H

// --restore JOURNAL: the kept bytes of an interrupted rewrite put back where
// the flash reads blank, then the journal removed.

#include <string>
#include <vector>

#include "firmware_updater/device_selection.h"

// `bytes` are those of the journal file at `path`, checked whole by
// read_journal_file. Each sector the flash holds already is left; each that
// reads all 0xFF is written and read back; each that holds other data is left
// as it is and named. The journal goes once every sector holds its bytes.
// The exit status.
int restore_kept_bytes(const std::string& path, const std::vector<unsigned char>& bytes, DeviceSelection& selection);

#endif
