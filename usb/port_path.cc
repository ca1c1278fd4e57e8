/*
 * Converts between a port path and its text. Reading cuts the text at the first dash and then at
 * each dot, passes every piece to one strict number parser and gives up at the first that fails;
 * writing joins the numbers again.
 */
#include "usb/port_path.h"

#include <charconv>

namespace usb {

namespace {

// A number from 1 to 255 as the kernel writes it: no sign, no leading zero.
std::optional<std::uint8_t> parse_number(std::string_view text) {
    // from_chars accepts leading zeros, so the first character is checked here, which also rules
    // out 0 itself.
    if (text.empty() || text.front() < '1' || text.front() > '9') {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, as in "2a"; the error check catches numbers too
    // large for unsigned.
    if (error != std::errc() || end != text.data() + text.size() || value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<PortPath> parse_port_path(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto bus = parse_number(text.substr(0, dash));
    if (!bus) {
        return std::nullopt;
    }
    PortPath path{*bus, {}};
    std::string_view rest = text.substr(dash + 1);
    while (true) {
        const auto dot = rest.find('.');
        // Without a dot, npos as the length takes all that is left. An empty piece, as in "1-" or
        // "1-1.", fails in parse_number.
        const auto port = parse_number(rest.substr(0, dot));
        if (!port || path.ports.size() == max_port_depth) {
            return std::nullopt;
        }
        path.ports.push_back(*port);
        if (dot == std::string_view::npos) {
            return path;
        }
        rest.remove_prefix(dot + 1);
    }
}

std::string format_port_path(const PortPath& path) {
    if (path.ports.empty()) {
        return "usb" + std::to_string(path.bus);
    }
    std::string text = std::to_string(path.bus);
    char separator = '-';
    for (const std::uint8_t port : path.ports) {
        text += separator + std::to_string(port);
        separator = '.';
    }
    return text;
}

}  // namespace usb
