#include "firmware_updater/operation.h"

#include "firmware_updater/front_end_log.h"

namespace {

struct OperationRow {
    Operation operation;
    const char* option;
    bool takes_file;
    FlashImage flash;
    // Tells whether the options ask for this row. The flash and verify rows share an option and
    // test verify_only in opposite ways, so that --usb-fpga --verify-only matches the verify row
    // alone.
    bool (*named)(const UpdaterOptions& options);
};

// The dispatch table. A valid command line names exactly one row.
constexpr OperationRow dispatch_table[] = {
    {Operation::flash_fpga, "--usb-fpga", true, FlashImage::fpga,
     [](const UpdaterOptions& options) { return options.usb_fpga && !options.verify_only; }},
    {Operation::flash_firmware, "--usb-fw", true, FlashImage::firmware,
     [](const UpdaterOptions& options) { return options.usb_fw && !options.verify_only; }},
    {Operation::verify_fpga, "--usb-fpga --verify-only", true, FlashImage::fpga,
     [](const UpdaterOptions& options) { return options.usb_fpga && options.verify_only; }},
    {Operation::verify_firmware, "--usb-fw --verify-only", true, FlashImage::firmware,
     [](const UpdaterOptions& options) { return options.usb_fw && options.verify_only; }},
    {Operation::load_to_ram, "--usb-recov", true, FlashImage::none,
     [](const UpdaterOptions& options) { return options.usb_recov; }},
    {Operation::write_serial, "--usb-write-serial", false, FlashImage::none,
     [](const UpdaterOptions& options) { return !options.usb_write_serial.empty(); }},
    {Operation::read_serial, "--usb-read-serial", false, FlashImage::none,
     [](const UpdaterOptions& options) { return options.usb_read_serial; }},
    {Operation::save_fpga, "--usb-save-fpga", true, FlashImage::fpga,
     [](const UpdaterOptions& options) { return options.usb_save_fpga; }},
    {Operation::save_firmware, "--usb-save-fw", true, FlashImage::firmware,
     [](const UpdaterOptions& options) { return options.usb_save_fw; }},
    // The journal says which flash.
    {Operation::restore_kept_bytes, "--restore", false, FlashImage::none,
     [](const UpdaterOptions& options) { return options.restore.has_value(); }},
};

// The pointer refers to the static table and stays valid. It is null for Operation::none, which
// has no row.
const OperationRow* row_of(Operation operation) {
    for (const OperationRow& row : dispatch_table) {
        if (row.operation == operation) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Returns every match in table order, so a caller can tell none, one and several apart. With
// usb_fpga and usb_fw both set it gives flash_fpga, then flash_firmware; verify_only by itself
// gives nothing.
std::vector<Operation> named_operations(const UpdaterOptions& options) {
    std::vector<Operation> named;
    for (const OperationRow& row : dispatch_table) {
        if (row.named(options)) {
            named.push_back(row.operation);
        }
    }
    return named;
}

// With several matches the first row wins silently, so conflicting options have to be caught
// through named_operations.
Operation operation_of(const UpdaterOptions& options) {
    const std::vector<Operation> named = named_operations(options);
    return named.empty() ? Operation::none : named.front();
}

const char* option_of(Operation operation) {
    const OperationRow* row = row_of(operation);
    return row != nullptr ? row->option : "";
}

bool takes_file(Operation operation) {
    const OperationRow* row = row_of(operation);
    return row != nullptr && row->takes_file;
}

FlashImage flash_of(Operation operation) {
    const OperationRow* row = row_of(operation);
    return row != nullptr ? row->flash : FlashImage::none;
}

const char* name_of(FlashImage flash) {
    switch (flash) {
    case FlashImage::firmware: return "firmware";
    case FlashImage::fpga: return "FPGA";
    case FlashImage::none: break;
    }
    return "";
}

bool saves_flash(Operation operation) {
    return operation == Operation::save_fpga || operation == Operation::save_firmware;
}

// Logs the reason itself when it refuses. Loading to RAM has to stay allowed in the boot loader,
// because it is the way out of that state; Operation::none passes as well.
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
