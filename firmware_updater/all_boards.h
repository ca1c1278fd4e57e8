#ifndef LUMORA_FIRMWARE_UPDATER_ALL_BOARDS_H
#define LUMORA_FIRMWARE_UPDATER_ALL_BOARDS_H

// --all: the operation on every supported board that opens, each on a thread
// of its own with its own handle and lock, all at once. A board that is
// locked by another updater, or that fails, never stops the others.

#include "firmware_updater/operation_inputs.h"
#include "firmware_updater/updater_options.h"

// Discovers the boards, runs the operation on each, logs the summary; 0 when
// every board succeeded, 1 otherwise (no board at all included).
int run_on_all_boards(const UpdaterOptions& options, const OperationInputs& inputs);

#endif
