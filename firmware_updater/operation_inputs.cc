#include "firmware_updater/operation_inputs.h"

#include <utility>
#include <variant>

#include "boards/utils/fx3_ram_loader.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/kept_bytes_journal.h"
#include "firmware_updater/run_record.h"

namespace {

// A flash is verified against the image exactly as it would be written.
bool load_flash_image(const std::string& path, Operation operation, std::vector<unsigned char>& padded) {
    const FlashCmd commands = flash_command_set(operation);
    auto image = commands.read_image_file(path.c_str());
    note_input_file(path, image ? &*image : nullptr);
    if (!image) {
        const bool verifies = operation == Operation::verify_fpga || operation == Operation::verify_firmware;
        UPDATER_LOG(Error) << (verifies ? "Error while verifying" : "Error while flashing");
        return false;
    }
    padded = std::move(*image);
    commands.pad_to_whole_sectors(padded);
    return true;
}

// The output is created now, so that a folder it cannot go to is reported
// before the board is opened.
bool prepare_output(const UpdaterOptions& options, OperationInputs& inputs) {
    const std::uint64_t flash_bytes = flash_command_set(inputs.operation).addressable_bytes();
    // A save of exactly the whole flash passes; one byte more is refused. The check precedes the
    // creation of the output, so a refused size leaves no temporary file behind.
    if (options.save_size > flash_bytes) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Invalid size for --size: " << *options.size << " is more than the "
                           << flash_bytes << " bytes (" << flash_bytes / (1024 * 1024) << "M) of the "
                           << name_of(flash_of(inputs.operation)) << " flash";
        return false;
    }
    // OutputFile::create logs its own reason, so an empty result needs no further line here.
    inputs.output = OutputFile::create(options.firmware_path);
    return inputs.output.has_value();
}

bool load_boot_image(const std::string& path, std::vector<unsigned char>& image) {
    const int result = LoadApplicativeFirmwareToFx3RAM::read_boot_image(path.c_str(), image);
    note_input_file(path, image.empty() ? nullptr : &image);
    if (result != 0) {
        UPDATER_LOG(Error) << "Could not load firmware to RAM. Error:" << result;
        return false;
    }
    return true;
}

bool decode_serial(const UpdaterOptions& options, OperationInputs& inputs) {
    const auto decoded = decode_serial_text(options.usb_write_serial);
    if (const auto* error = std::get_if<SerialTextError>(&decoded)) {
        if (*error == SerialTextError::TooLong) {
            UPDATER_LOG(Error) << "Error while flashing Serial : Serial must be 64Bits max";
        } else {
            UPDATER_LOG(Error) << "Error while flashing Serial: serial must only contains Hexadecimal characters";
        }
        return false;
    }
    // std::get would throw on a variant that holds the error, so it comes after the branch that
    // returns.
    inputs.serial = std::get<SerialNumber>(decoded);
    return true;
}

// The journal is checked whole before the board is even looked for.
bool load_journal(const UpdaterOptions& options, OperationInputs& inputs) {
    auto bytes = read_journal_file(*options.restore);
    if (const auto* refused = std::get_if<std::string>(&bytes)) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot restore " << *options.restore << ": " << *refused;
        return false;
    }
    inputs.image = std::move(std::get<std::vector<unsigned char>>(bytes));
    return true;
}

}  // namespace

FlashCmd flash_command_set(Operation operation) { return command_set_of(flash_of(operation)); }

FlashCmd command_set_of(FlashImage flash) {
    return flash == FlashImage::fpga ? FlashCmd::fpga_command_set() : FlashCmd::fx3_command_set();
}

std::optional<OperationInputs> load_inputs(const UpdaterOptions& options) {
    OperationInputs inputs;
    inputs.operation = operation_of(options);
    bool loaded = true;
    switch (inputs.operation) {
    case Operation::flash_fpga:
    case Operation::flash_firmware:
    case Operation::verify_fpga:
    case Operation::verify_firmware:
        loaded = load_flash_image(options.firmware_path, inputs.operation, inputs.image);
        break;
    case Operation::save_fpga:
    case Operation::save_firmware: loaded = prepare_output(options, inputs); break;
    case Operation::load_to_ram: loaded = load_boot_image(options.firmware_path, inputs.image); break;
    case Operation::write_serial: loaded = decode_serial(options, inputs); break;
    case Operation::restore_kept_bytes: loaded = load_journal(options, inputs); break;
    case Operation::read_serial:
    case Operation::none: break;
    }
    if (!loaded) {
        return std::nullopt;
    }
    return inputs;
}

namespace {

// `load` notes its file in a record of its own, whose facts it keeps; without
// a record of the run, nothing is noted.
template <typename Load>
bool load_step_file(Load load, std::optional<FileFacts>& facts) {
    if (filling_record() == nullptr) {
        return load();
    }
    RunRecord own;
    const RecordScope scope(own);
    const bool loaded = load();
    facts = own.input;
    return loaded;
}

}  // namespace

std::optional<StationInputs> load_station_inputs(const UpdaterOptions& options) {
    StationInputs inputs;
    if (options.usb_recov &&
        !load_step_file([&] { return load_boot_image(options.station_boot, inputs.boot_image); }, inputs.boot_file)) {
        return std::nullopt;
    }
    if (options.usb_fw && !load_step_file(
                              [&] {
                                  return load_flash_image(options.station_firmware, Operation::flash_firmware,
                                                          inputs.firmware);
                              },
                              inputs.firmware_file)) {
        return std::nullopt;
    }
    if (options.usb_fpga &&
        !load_step_file([&] { return load_flash_image(options.station_fpga, Operation::flash_fpga, inputs.fpga); },
                        inputs.fpga_file)) {
        return std::nullopt;
    }
    if (options.serial_ledger) {
        inputs.ledger = SerialLedger::open(*options.serial_ledger);
        if (!inputs.ledger) {
            return std::nullopt;
        }
    }
    return inputs;
}
