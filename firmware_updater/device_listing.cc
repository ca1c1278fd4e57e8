#include "firmware_updater/device_listing.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/json_lines.h"
#include "firmware_updater/run_record_json.h"

namespace {

struct ListedDevice {
    usb::PortPath port;
    BoardFacts board;
    std::optional<std::string> error;  // libusb's name for why it cannot be opened
};

ListedDevice describe(libusb_device* device, const std::string& name, const usb::PortPath& port) {
    const UsbIdPair ids = supported_devices.at(name);
    ListedDevice listed{port,
                        {usb::format_port_path(port), name, ids.vendor_id, ids.product_id,
                         usb_speed_mbps(libusb_get_device_speed(device))},
                        std::nullopt};
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result != 0) {
        listed.error = libusb_error_name(result);
        return listed;
    }
    UsbHandle close_it(handle);
    return listed;
}

std::string line_of(const ListedDevice& device) {
    std::string line = device.board.port + " " + device.board.name + " " + std::to_string(*device.board.speed_mbps);
    return device.error ? line + " " + *device.error : line;
}

}  // namespace

int list_devices(bool as_json) {
    const UsbContext context = init_usb();
    if (!context) {
        return 1;
    }
    const auto list = get_device_list(context.get());
    if (!list) {
        return 1;
    }
    std::vector<ListedDevice> devices;
    for (libusb_device* device : list->devices) {
        if (const auto name = supported_name(device)) {
            devices.push_back(describe(device, *name, port_path_of(device)));
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const ListedDevice& a, const ListedDevice& b) { return a.port < b.port; });
    for (const ListedDevice& device : devices) {
        if (as_json) {
            print_json_line(device_json(device.board, device.error));
        } else {
            std::cout << line_of(device) << '\n';
        }
    }
    std::cout.flush();
    return 0;
}
