#ifndef LUMORA_FIRMWARE_UPDATER_JOURNAL_FOLDER_H
#define LUMORA_FIRMWARE_UPDATER_JOURNAL_FOLDER_H

// Where the journals of kept bytes (kept_bytes_journal.h) go, how they are
// named, and the runs that find one left.

#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/operation.h"

// LUMORA_STATE_DIR when it is set; else /var/lib/lumora_cx3_updater where this
// user may write it (root); else lumora_cx3_updater in $XDG_STATE_HOME
// (~/.local/state when that is not set).
std::string journal_folder();

// Creates `folder` (mode 0700, its parents as any folder) when it is missing:
// why it could not, or empty.
std::string make_journal_folder(const std::string& folder);

// One name per port, flash and erase block: "kept-2-1.4-fpga-592.journal".
std::string journal_file_name(const std::string& port, FlashImage flash, long first_sector);

// The journals in `folder`, in name order: its regular files named kept-*.journal.
std::vector<std::string> journals_in(const std::string& folder);

// "lumora_cx3_updater --restore PATH --port PORT"
std::string restore_command(const std::string& path, const std::string& port);

// One Warning for each journal left in the journal folder, `restoring` (the
// one this run restores) aside: its name, what it holds and the command that
// puts it back.
void warn_of_journals_left(const std::optional<std::string>& restoring);

#endif
