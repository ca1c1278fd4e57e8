#ifndef LUMORA_TESTING_FAULT_SWEEPS_RUN_CHECKS_H
#define LUMORA_TESTING_FAULT_SWEEPS_RUN_CHECKS_H

// What must hold after any run of an operation, whatever went wrong on the way:
// it ended in time and by itself, with status 0 or 1; no byte outside its target
// changed; and status 0 means the board is exactly as the operation intended.

#include <string>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {

// One text per broken promise; empty when the run kept them all.
std::vector<std::string> broken_promises(const Operation& operation, const UpdaterRun& run);

}  // namespace fault_sweeps

#endif
