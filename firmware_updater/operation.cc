#include "firmware_updater/operation.h"

#include "firmware_updater/front_end_log.h"

namespace {

struct OperationRow {
    Operation operation;
    const char* option;
    bool takes_image_file;
    bool (*named)(const UpdaterOptions& options);
};

// The dispatch table. A valid command line names exactly one row.
constexpr OperationRow dispatch_table[] = {
    {Operation::flash_fpga, "--usb-fpga", true, [](const UpdaterOptions& options) { return options.usb_fpga; }},
    {Operation::flash_firmware, "--usb-fw", true, [](const UpdaterOptions& options) { return options.usb_fw; }},
    {Operation::load_to_ram, "--usb-recov", true, [](const UpdaterOptions& options) { return options.usb_recov; }},
    {Operation::write_serial, "--usb-write-serial", false,
     [](const UpdaterOptions& options) { return !options.usb_write_serial.empty(); }},
    {Operation::read_serial, "--usb-read-serial", false,
     [](const UpdaterOptions& options) { return options.usb_read_serial; }},
};

const OperationRow* row_of(Operation operation) {
    for (const OperationRow& row : dispatch_table) {
        if (row.operation == operation) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<Operation> named_operations(const UpdaterOptions& options) {
    std::vector<Operation> named;
    for (const OperationRow& row : dispatch_table) {
        if (row.named(options)) {
            named.push_back(row.operation);
        }
    }
    return named;
}

Operation operation_of(const UpdaterOptions& options) {
    const std::vector<Operation> named = named_operations(options);
    return named.empty() ? Operation::none : named.front();
}

const char* option_of(Operation operation) {
    const OperationRow* row = row_of(operation);
    return row != nullptr ? row->option : "";
}

bool takes_image_file(Operation operation) {
    const OperationRow* row = row_of(operation);
    return row != nullptr && row->takes_image_file;
}

bool device_can_run(const std::string& device_name, Operation operation) {
    const bool needs_flash_programming_image = operation != Operation::none && operation != Operation::load_to_ram;
    if (device_name == "CYBOOT" && needs_flash_programming_image) {
        UPDATER_LOG(Error) << "The controller is in its boot loader (CYBOOT device), which cannot program the "
                              "flash or reach the serial number: load a flash-programming image with --usb-recov "
                              "first.";
        return false;
    }
    return true;
}
