#include "firmware_updater/operation_inputs.h"

#include <utility>
#include <variant>

#include "boards/utils/fx3_ram_loader.h"
#include "firmware_updater/front_end_log.h"

namespace {

bool load_flash_image(const UpdaterOptions& options, OperationInputs& inputs) {
    auto image = flash_command_set(inputs.operation).read_image_file(options.firmware_path.c_str());
    if (!image) {
        UPDATER_LOG(Error) << "Error while flashing";
        return false;
    }
    inputs.image = std::move(*image);
    return true;
}

bool load_boot_image(const UpdaterOptions& options, OperationInputs& inputs) {
    const int result = LoadApplicativeFirmwareToFx3RAM::read_boot_image(options.firmware_path.c_str(), inputs.image);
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
    inputs.serial = std::get<SerialNumber>(decoded);
    return true;
}

}  // namespace

FlashCmd flash_command_set(Operation operation) {
    return operation == Operation::flash_fpga ? FlashCmd::fpga_command_set() : FlashCmd::fx3_command_set();
}

std::optional<OperationInputs> load_inputs(const UpdaterOptions& options) {
    OperationInputs inputs;
    inputs.operation = operation_of(options);
    bool loaded = true;
    switch (inputs.operation) {
    case Operation::flash_fpga:
    case Operation::flash_firmware: loaded = load_flash_image(options, inputs); break;
    case Operation::load_to_ram: loaded = load_boot_image(options, inputs); break;
    case Operation::write_serial: loaded = decode_serial(options, inputs); break;
    case Operation::read_serial:
    case Operation::none: break;
    }
    if (!loaded) {
        return std::nullopt;
    }
    return inputs;
}
