/*
 * Prints a line for each supported USB device, ordered by port, and returns 1 only when libusb or
 * its device list cannot be had.
 */
#include "firmware_updater/device_listing.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "firmware_updater/device_selection.h"

namespace {

std::string describe(libusb_device* device, const std::string& name, const usb::PortPath& port) {
    std::string line = usb::format_port_path(port) + " " + name + " " +
                       std::to_string(usb_speed_mbps(libusb_get_device_speed(device)));
    // The open is only a probe: its failure adds the libusb error name, such as
    // LIBUSB_ERROR_ACCESS, to this line and the listing goes on.
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result != 0) {
        return line + " " + libusb_error_name(result);
    }
    UsbHandle close_it(handle);
    return line;
}

}  // namespace

int list_devices() {
    // Declared before list so that it is destroyed after it.
    const UsbContext context = init_usb();
    if (!context) {
        return 1;
    }
    const auto list = get_device_list(context.get());
    if (!list) {
        return 1;
    }
    std::vector<std::pair<usb::PortPath, std::string>> lines;
    for (libusb_device* device : list->devices) {
        if (const auto name = supported_name(device)) {
            const usb::PortPath port = port_path_of(device);
            lines.emplace_back(port, describe(device, *name, port));
        }
    }
    // Pairs compare by port first and by text on a tie, so libusb's enumeration order does not
    // show.
    std::sort(lines.begin(), lines.end());
    for (const auto& [port, line] : lines) {
        std::cout << line << '\n';
    }
    std::cout.flush();
    return 0;
}
