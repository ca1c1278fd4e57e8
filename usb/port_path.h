#ifndef LUMORA_USB_PORT_PATH_H
#define LUMORA_USB_PORT_PATH_H

// Where a device is plugged in, written as Linux names it in sysfs: the bus
// number, a dash, then the port numbers from the root hub down joined by dots
// ("2-1.4"). Unlike the bus address it stays the same when the device
// re-enumerates, so it is how an operator names one board among several.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usb {

// libusb's bound (libusb_get_port_numbers): USB allows at most 7 tiers.
constexpr std::size_t max_port_depth = 7;

struct PortPath {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;  // from the root hub down

    friend auto operator<=>(const PortPath&, const PortPath&) = default;
};

// Nothing unless `text` is a bus of 1 to 255, a dash and 1 to max_port_depth
// ports of 1 to 255, all decimal without leading zeros.
std::optional<PortPath> parse_port_path(std::string_view text);

// "2-1.4"; a root hub, which has no port, is "usb2" as in sysfs.
std::string format_port_path(const PortPath& path);

}  // namespace usb

#endif
