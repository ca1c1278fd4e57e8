#ifndef LUMORA_FIRMWARE_UPDATER_OPERATION_INPUTS_H
#define LUMORA_FIRMWARE_UPDATER_OPERATION_INPUTS_H

// The stage between validation and the board: everything the operation reads
// from the operator is read and checked here, so that a bad file or serial
// text ends the run before libusb is even initialised.

#include <optional>
#include <vector>

#include "boards/utils/flash_cmd.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/output_file.h"
#include "firmware_updater/run_record.h"
#include "firmware_updater/serial_ledger.h"
#include "firmware_updater/serial_text.h"
#include "firmware_updater/updater_options.h"

struct OperationInputs {
    Operation operation = Operation::none;
    // The boot image, or the flash image padded to whole sectors: exactly what
    // will be sent, or compared with the flash; for --restore, the journal's
    // file, checked whole.
    std::vector<unsigned char> image;
    SerialNumber serial;               // the serial number to write
    std::optional<OutputFile> output;  // where a saved flash goes, until it is whole
};

// The inputs of the one operation of validated options; nothing, after the
// Error lines that say why, when the run must end with status 1.
std::optional<OperationInputs> load_inputs(const UpdaterOptions& options);

// What a station gives every board, read and checked before any board is
// served: each image for its step (empty when the step was not asked for) and
// the ledger the serial numbers come from. When the run keeps a record, each
// file's facts go to the records of the steps that use it, not the run's.
struct StationInputs {
    std::vector<unsigned char> boot_image;
    std::vector<unsigned char> firmware;  // padded to whole sectors, as written
    std::vector<unsigned char> fpga;
    std::optional<SerialLedger> ledger;
    std::optional<FileFacts> boot_file;
    std::optional<FileFacts> firmware_file;
    std::optional<FileFacts> fpga_file;
};

// Nothing, after the Error lines that say why, when the run must end with status 1.
std::optional<StationInputs> load_station_inputs(const UpdaterOptions& options);

// The command set of an operation on a flash.
FlashCmd flash_command_set(Operation operation);
// The command set of a flash (the controller firmware's for none).
FlashCmd command_set_of(FlashImage flash);

#endif
