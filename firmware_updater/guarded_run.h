#ifndef LUMORA_FIRMWARE_UPDATER_GUARDED_RUN_H
#define LUMORA_FIRMWARE_UPDATER_GUARDED_RUN_H

#include <functional>

// Runs `run` and returns its exit status; whatever escapes it becomes one
// Error line and status 1, never an abort (a script gets a line it can read).
int guarded_run(const std::function<int()>& run);

#endif
