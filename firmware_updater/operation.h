#ifndef LUMORA_FIRMWARE_UPDATER_OPERATION_H
#define LUMORA_FIRMWARE_UPDATER_OPERATION_H

// Which operation a command line names. One table says it, for validation
// (exactly one operation, with its file when it takes one) and for dispatch.

#include <string>
#include <vector>

#include "firmware_updater/updater_options.h"

enum class Operation {
    none,
    flash_fpga,
    flash_firmware,
    verify_fpga,
    verify_firmware,
    load_to_ram,
    write_serial,
    read_serial,
    save_fpga,
    save_firmware,
    restore_kept_bytes,
};

// The board's two SPI flash images, each with its own command set.
enum class FlashImage { none, firmware, fpga };

// Every operation the options name, in the order of the dispatch table.
std::vector<Operation> named_operations(const UpdaterOptions& options);

// The operation of a validated command line: the first the options name, or none.
Operation operation_of(const UpdaterOptions& options);

// The options that name it, as the operator writes them ("--usb-fw").
const char* option_of(Operation operation);

// The operations that need the file: the image to flash, verify or load, or
// where to save a flash.
bool takes_file(Operation operation);

// The flash the operation works on.
FlashImage flash_of(Operation operation);

// "FPGA" or "firmware", for the operation's lines.
const char* name_of(FlashImage flash);

// The operations that save a flash into the file, --size bytes of it.
bool saves_flash(Operation operation);

// The ROM boot loader of the controller (the CYBOOT device) only loads RAM:
// false, with the Error line that says so, for an operation that needs the
// flash-programming image.
bool device_can_run(const std::string& device_name, Operation operation);

#endif
