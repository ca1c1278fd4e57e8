#include "firmware_updater/device_selection.h"

#include <ios>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/operation.h"
#include "usb/control_request.h"

const std::unordered_map<std::string, UsbIdPair> supported_devices = {
    {"CYBOOT", {0x04B4, 0x00F3}},
    {"CYFLASH", {0x04B4, 0x4720}},
    {"GALEN", {0x04B4, 0x00F4}},
    {"HOLM", {0x04B4, 0x00F5}},
    {"ORVANE", {0x1409, 0x8E00}},
};

namespace {

constexpr std::uint8_t vendor_device_to_host = 0xC0;
constexpr std::uint8_t system_id_request = 0x72;

std::vector<Candidate> open_candidates(libusb_context* context) {
    std::vector<Candidate> candidates;
    for (const auto& [name, ids] : supported_devices) {
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, ids.vendor_id, ids.product_id);
        if (handle != nullptr) {
            candidates.push_back({name, UsbHandle(handle)});
        }
    }
    return candidates;
}

bool count_devices(libusb_context* context) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        UPDATER_LOG(Error) << "Get Device Error";
        return false;
    }
    libusb_free_device_list(list, 1);
    UPDATER_LOG(Info) << "Detected" << static_cast<long>(count) << "USB devices";
    return true;
}

}  // namespace

std::int64_t usb_speed_mbps(int speed_code) {
    switch (speed_code) {
    case LIBUSB_SPEED_LOW: return 1;
    case LIBUSB_SPEED_FULL: return 12;
    case LIBUSB_SPEED_HIGH: return 480;
    case LIBUSB_SPEED_SUPER: return 5000;
    case LIBUSB_SPEED_SUPER_PLUS: return 10000;
    default: return 0;
    }
}

std::optional<DeviceSelection> select_device(const UpdaterOptions& options) {
    DeviceSelection selection;
    libusb_context* context = nullptr;
    const int init_result = libusb_init(&context);
    if (init_result < 0) {
        UPDATER_LOG(Error) << "Init Error" << init_result;
        return std::nullopt;
    }
    selection.context.reset(context);
    if (!count_devices(context)) {
        return std::nullopt;
    }

    selection.candidates = open_candidates(context);
    if (selection.candidates.empty()) {
        UPDATER_LOG(Error) << "No device to flash";
        return std::nullopt;
    }
    if (selection.candidates.size() > 1) {
        UPDATER_LOG(Error) << "Found more than one candidate. Ensure only one is connected";
        return std::nullopt;
    }
    selection.name = selection.candidates.front().name;
    selection.handle = selection.candidates.front().handle.get();
    UPDATER_LOG(Info) << "Found" << selection.name << "device";

    const int speed_code = libusb_get_device_speed(libusb_get_device(selection.handle));
    selection.speed_mbps = usb_speed_mbps(speed_code);
    if (speed_code <= LIBUSB_SPEED_HIGH && selection.name != "CYBOOT") {
        UPDATER_LOG(Error) << selection.name
                           << "device is not enumerated as a USB 3 SuperSpeed device. Found device speed:"
                           << static_cast<long>(selection.speed_mbps) << "Mbit/s";
        return std::nullopt;
    }
    UPDATER_LOG(Info) << selection.name << "device speed is" << static_cast<long>(selection.speed_mbps)
                      << "Mbit/s";
    if (!device_can_run(selection.name, operation_of(options))) {
        return std::nullopt;
    }

    if (!options.usb_write_serial.empty() || options.usb_read_serial) {
        selection.system_id = read_system_id(selection.handle);
    }
    return selection;
}

std::uint16_t read_system_id(libusb_device_handle* handle) {
    unsigned char answer[2] = {0, 0};
    const int result = usb::control_transfer(
        handle, vendor_device_to_host, system_id_request, 0, 0, answer, sizeof answer);
    if (result <= 0) {
        UPDATER_LOG(Warning) << "Cannot fetch system ID" << libusb_error_name(result);
        return 0;
    }
    const auto system_id = static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
    UPDATER_LOG(Info) << Lumora::noSeparator << "Found System ID 0x" << std::hex << system_id;
    return system_id;
}
