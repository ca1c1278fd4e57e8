#include "usb/port_peer.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace usb {

namespace {

// The port's folder in the interface of the hub it belongs to, as the kernel
// names both: /sys/bus/usb/devices/1-1:1.0/1-1-port3 for 1-1.3, and
// /sys/bus/usb/devices/2-0:1.0/usb2-port1 for 2-1, a port of the root hub usb2.
std::string port_folder(const PortPath& port) {
    const PortPath hub{port.bus, {port.ports.begin(), port.ports.end() - 1}};
    const std::string hub_name = format_port_path(hub);
    const std::string interface = hub.ports.empty() ? std::to_string(hub.bus) + "-0:1.0" : hub_name + ":1.0";
    return "/sys/bus/usb/devices/" + interface + "/" + hub_name + "-port" + std::to_string(port.ports.back());
}

// Back from a port folder's name: "2-1-port3" is 2-1.3, "usb2-port1" is 2-1.
std::optional<PortPath> port_of_folder(std::string_view name) {
    const std::string_view marker = "-port";
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view hub = name.substr(0, at);
    const std::string number(name.substr(at + marker.size()));
    if (hub.starts_with("usb")) {
        return parse_port_path(std::string(hub.substr(3)) + "-" + number);
    }
    return parse_port_path(std::string(hub) + "." + number);
}

}  // namespace

std::optional<PortPath> peer_port(const PortPath& port) {
    if (port.ports.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path peer = std::filesystem::read_symlink(port_folder(port) + "/peer", error);
    if (error) {
        return std::nullopt;
    }
    return port_of_folder(peer.filename().native());
}

}  // namespace usb
