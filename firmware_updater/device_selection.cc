#include "firmware_updater/device_selection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <utility>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/run_record.h"
#include "usb/control_request.h"
#include "usb/port_peer.h"

// The names are more than labels: they go into the log lines, and `prepare_board` compares against
// "CYBOOT" to waive its speed rule. Lookup by ids stops at the first match in an unordered map, so
// two entries must not share an id pair.
const std::unordered_map<std::string, UsbIdPair> supported_devices = {
    {"CYBOOT", {0x04B4, 0x00F3}},
    {"CYFLASH", {0x04B4, 0x4720}},
    {"GALEN", {0x04B4, 0x00F4}},
    {"HOLM", {0x04B4, 0x00F5}},
    {"ORVANE", {0x1409, 0x8E00}},
};

namespace {

// Bit 7 set means the data stage runs from device to host, the type bits say vendor request, and
// the recipient bits say the device itself.
constexpr std::uint8_t vendor_device_to_host = 0xC0;
constexpr std::uint8_t system_id_request = 0x72;

}  // namespace

// Only the device at `port` is opened: the others may be another updater's.
std::vector<Candidate> open_at_port(std::span<libusb_device* const> devices, const usb::PortPath& port) {
    std::vector<Candidate> candidates;
    for (libusb_device* device : devices) {
        const auto name = supported_name(device);
        if (!name || !is_at_port(device, port)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        const int result = libusb_open(device, &handle);
        if (result != 0) {
            note_failure(FailureClass::access);
            UPDATER_LOG(Error) << "Cannot open the" << *name << "device at USB port"
                               << usb::format_port_path(port_path_of(device)) + ":" << libusb_error_name(result);
            return candidates;
        }
        candidates.push_back({*name, UsbHandle(handle)});
        return candidates;
    }
    note_failure(FailureClass::no_board);
    UPDATER_LOG(Error) << "No supported device at USB port" << usb::format_port_path(port);
    return candidates;
}

bool open_in_own_context(DeviceSelection& selection, const usb::PortPath& port) {
    if (!selection.context) {
        selection.context = init_usb();
    }
    if (!selection.context) {
        return false;
    }
    const auto list = get_device_list(selection.context.get());
    if (!list) {
        return false;
    }
    selection.candidates = open_at_port(list->devices, port);
    if (selection.candidates.empty()) {
        return false;
    }
    selection.name = selection.candidates.front().name;
    selection.handle = selection.candidates.front().handle.get();
    return true;
}

void let_go(DeviceSelection& selection) {
    // `handle` borrows from an entry of `candidates`, so it is cleared before the entries close
    // their handles. The lock goes last: dropped earlier, it would let another updater take the
    // board while this process still had it open.
    selection.handle = nullptr;
    selection.candidates.clear();
    selection.lock = BoardLock();
}

namespace {

BoardReadiness lock_selected_board(DeviceSelection& selection) {
    libusb_device* device = libusb_get_device(selection.handle);
    const std::string node = usbfs_node(libusb_get_bus_number(device), libusb_get_device_address(device));
    LockAttempt attempt = lock_board(node);
    if (attempt.error == EWOULDBLOCK) {
        note_failure(FailureClass::busy);
        UPDATER_LOG(Error) << "Another updater is using the board at USB port" << selection.port;
        return BoardReadiness::in_use;
    }
    if (attempt.error != 0) {
        note_failure(FailureClass::access);
        UPDATER_LOG(Error) << "Cannot lock the board at USB port" << selection.port << "with" << node + ":"
                           << std::strerror(attempt.error);
        return BoardReadiness::refused;
    }
    selection.lock = std::move(attempt.lock);
    return BoardReadiness::ready;
}

}  // namespace

// Every supported device that opens is a candidate, two of the same model
// included: the operator must never get the board they did not mean.
std::vector<Candidate> open_supported(std::span<libusb_device* const> devices) {
    std::vector<Candidate> candidates;
    for (libusb_device* device : devices) {
        const auto name = supported_name(device);
        libusb_device_handle* handle = nullptr;
        // A board that fails to open is skipped without a log line, unlike in `open_at_port`,
        // where the operator named that very board.
        if (name && libusb_open(device, &handle) == 0) {
            candidates.push_back({*name, UsbHandle(handle)});
        }
    }
    return candidates;
}

std::optional<DeviceList> detect_devices(libusb_context* context) {
    auto list = get_device_list(context);
    if (list) {
        // The count is taken before filtering, so hubs and unsupported devices are in it.
        UPDATER_LOG(Info) << "Detected" << static_cast<long>(list->devices.size()) << "USB devices";
    }
    return list;
}

std::optional<std::vector<Candidate>> discover(libusb_context* context, const UpdaterOptions& options) {
    const auto list = detect_devices(context);
    if (!list) {
        return std::nullopt;
    }
    // The list is freed on return and drops its device references. The candidates stay valid
    // because libusb keeps a reference of its own for an open handle.
    return options.port_path ? open_at_port(list->devices, *options.port_path) : open_supported(list->devices);
}

std::vector<SupportedBoard> supported_boards(std::span<libusb_device* const> devices) {
    std::vector<SupportedBoard> boards;
    for (libusb_device* device : devices) {
        if (auto name = supported_name(device)) {
            boards.push_back({std::move(*name), port_path_of(device)});
        }
    }
    std::sort(boards.begin(), boards.end(),
              [](const SupportedBoard& a, const SupportedBoard& b) { return a.port < b.port; });
    return boards;
}

std::int64_t usb_speed_mbps(int speed_code) {
    switch (speed_code) {
    // Low speed is 1.5 Mbit/s, cut to 1 by the integer result.
    case LIBUSB_SPEED_LOW: return 1;
    case LIBUSB_SPEED_FULL: return 12;
    case LIBUSB_SPEED_HIGH: return 480;
    case LIBUSB_SPEED_SUPER: return 5000;
    case LIBUSB_SPEED_SUPER_PLUS: return 10000;
    // Covers the unknown speed code too, so 0 means that no speed could be told.
    default: return 0;
    }
}

UsbContext init_usb() {
    libusb_context* context = nullptr;
    const int init_result = libusb_init(&context);
    if (init_result < 0) {
        note_failure(FailureClass::usb);
        UPDATER_LOG(Error) << "Init Error" << init_result;
        return nullptr;
    }
    return UsbContext(context);
}

std::optional<DeviceList> get_device_list(libusb_context* context) {
    // libusb holds a device that left the bus until its context handles the
    // news, and libusb_exit does not let it go: a program that only looks at
    // the list, board after board, would keep every one that came and went.
    timeval now{};
    libusb_handle_events_timeout_completed(context, &now, nullptr);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        note_failure(FailureClass::usb);
        UPDATER_LOG(Error) << "Get Device Error";
        return std::nullopt;
    }
    return DeviceList{decltype(DeviceList::owner)(list), {list, static_cast<std::size_t>(count)}};
}

std::optional<std::string> supported_name(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) {
        return std::nullopt;
    }
    for (const auto& [name, ids] : supported_devices) {
        if (descriptor.idVendor == ids.vendor_id && descriptor.idProduct == ids.product_id) {
            return name;
        }
    }
    return std::nullopt;
}

DeviceAddress address_of(libusb_device* device) {
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

usb::PortPath port_path_of(libusb_device* device) {
    std::uint8_t numbers[usb::max_port_depth] = {};
    const int count = libusb_get_port_numbers(device, numbers, sizeof numbers);
    usb::PortPath path{libusb_get_bus_number(device), {}};
    // With a count of zero or a negative error code the path keeps the bus number and no ports.
    if (count > 0) {
        path.ports.assign(numbers, numbers + count);
    }
    return path;
}

// Either side of the physical port: the operator names the port, and the
// board's speed chose the bus.
bool is_at_port(libusb_device* device, const usb::PortPath& port) {
    const usb::PortPath path = port_path_of(device);
    // The peer is looked up for the port asked for, not for the device. A board at 2-1.2 matches
    // 1-1.2 when the peer of 1-1.2 is 2-1.2.
    return path == port || path == usb::peer_port(port);
}

void note_board(const std::string& name, const std::string& port) {
    RunRecord* record = filling_record();
    if (record == nullptr) {
        return;
    }
    const UsbIdPair ids = supported_devices.at(name);
    record->board = BoardFacts{port, name, ids.vendor_id, ids.product_id, std::nullopt};
}

BoardReadiness prepare_board(DeviceSelection& selection, const UpdaterOptions& options) {
    UPDATER_LOG(Info) << "Found" << selection.name << "device";
    selection.port = usb::format_port_path(port_path_of(libusb_get_device(selection.handle)));
    note_board(selection.name, selection.port);
    if (const BoardReadiness locked = lock_selected_board(selection); locked != BoardReadiness::ready) {
        return locked;
    }

    const int speed_code = libusb_get_device_speed(libusb_get_device(selection.handle));
    selection.speed_mbps = usb_speed_mbps(speed_code);
    if (RunRecord* record = filling_record(); record != nullptr && record->board) {
        record->board->speed_mbps = selection.speed_mbps;
    }
    if (speed_code <= LIBUSB_SPEED_HIGH && selection.name != "CYBOOT") {
        note_failure(FailureClass::speed);
        UPDATER_LOG(Error) << selection.name
                           << "device is not enumerated as a USB 3 SuperSpeed device. Found device speed:"
                           << static_cast<long>(selection.speed_mbps) << "Mbit/s";
        return BoardReadiness::refused;
    }
    UPDATER_LOG(Info) << selection.name << "device speed is" << static_cast<long>(selection.speed_mbps)
                      << "Mbit/s";
    if (!device_can_run(selection.name, operation_of(options))) {
        note_failure(FailureClass::boot_loader);
        return BoardReadiness::refused;
    }

    if (!options.usb_write_serial.empty() || options.usb_read_serial) {
        selection.system_id = read_system_id(selection.handle);
    }
    return BoardReadiness::ready;
}

std::uint16_t read_system_id(libusb_device_handle* handle) {
    unsigned char answer[2] = {0, 0};
    const int result = usb::control_transfer(
        handle, vendor_device_to_host, system_id_request, 0, 0, answer, sizeof answer);
    // A failure here is a warning, not a refusal: `prepare_board` stores the 0 and still reports
    // `ready`.
    if (result <= 0) {
        UPDATER_LOG(Warning) << "Cannot fetch system ID" << libusb_error_name(result);
        return 0;
    }
    // The low byte comes first: an answer of 23 00 gives 0x23.
    const auto system_id = static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
    UPDATER_LOG(Info) << Lumora::noSeparator << "Found System ID 0x" << std::hex << system_id;
    return system_id;
}
