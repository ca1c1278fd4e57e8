#ifndef LUMORA_FIRMWARE_UPDATER_OPERATION_H
#define LUMORA_FIRMWARE_UPDATER_OPERATION_H

// Which operation a command line names. One table says it, for validation
// (exactly one operation, with its file when it takes one) and for dispatch.

#include <string>
#include <vector>

#include "firmware_updater/updater_options.h"

enum class Operation { none, flash_fpga, flash_firmware, load_to_ram, write_serial, read_serial };

// Every operation the options name, in the order of the dispatch table.
std::vector<Operation> named_operations(const UpdaterOptions& options);

// The operation of a validated command line: the first the options name, or none.
Operation operation_of(const UpdaterOptions& options);

// The option that names it, as the operator writes it ("--usb-fw").
const char* option_of(Operation operation);

// Flash and boot images: the operations that need the firmware path.
bool takes_image_file(Operation operation);

// The ROM boot loader of the controller (the CYBOOT device) only loads RAM:
// false, with the Error line that says so, for an operation that needs the
// flash-programming image.
bool device_can_run(const std::string& device_name, Operation operation);

#endif
