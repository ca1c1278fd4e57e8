#ifndef LUMORA_FIRMWARE_UPDATER_DEVICE_SELECTION_H
#define LUMORA_FIRMWARE_UPDATER_DEVICE_SELECTION_H

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "firmware_updater/board_lock.h"
#include "firmware_updater/updater_options.h"
#include "log/progress_rows.h"
#include "usb/link_state.h"
#include "usb/port_path.h"

struct UsbIdPair {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
};

extern const std::unordered_map<std::string, UsbIdPair> supported_devices;

struct ContextRelease {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleClose {
    void operator()(libusb_device_handle* handle) const {
        usb::forget_link(handle);
        libusb_close(handle);
    }
};
struct DeviceListFree {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using UsbContext = std::unique_ptr<libusb_context, ContextRelease>;
using UsbHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

// Free it before its context is released.
struct DeviceList {
    std::unique_ptr<libusb_device*, DeviceListFree> owner;
    std::span<libusb_device*> devices;
};

struct Candidate {
    std::string name;
    UsbHandle handle;
};

// Owns libusb for the rest of the run: the candidates' handles close before
// the context is released, and the board's lock goes last, as members go in
// reverse order.
struct DeviceSelection {
    BoardLock lock;
    UsbContext context;
    std::vector<Candidate> candidates;
    std::string name;
    std::string port;  // port path of the selected device
    libusb_device_handle* handle = nullptr;
    std::int64_t speed_mbps = 0;
    std::uint16_t system_id = 0;
    // Set when the board is one of several served at once (--all).
    Lumora::ProgressRow progress_row;  // its row of the terminal's block, when there is one
    bool one_of_several = false;
    std::string serial_read;  // "0x...": the serial numbers come out together, in port order
};

std::int64_t usb_speed_mbps(int speed_code);

// libusb in a context of its own; empty once "Init Error" is logged.
UsbContext init_usb();
// The devices libusb sees, once the news of those that left is handled;
// nothing once "Get Device Error" is logged.
std::optional<DeviceList> get_device_list(libusb_context* context);

// The device table's name for a device, from its descriptor alone (the
// device is not opened); nothing for a device the updater does not support.
std::optional<std::string> supported_name(libusb_device* device);

usb::PortPath port_path_of(libusb_device* device);

// Whether the device is at the physical port `port` names: at that path or at
// its peer on the other bus, the USB 2 side of a SuperSpeed port or back.
bool is_at_port(libusb_device* device, const usb::PortPath& port);

// The supported device at the physical port `port` names, opened; nothing once
// the Error line that says why is logged.
std::vector<Candidate> open_at_port(std::span<libusb_device* const> devices, const usb::PortPath& port);

// Opens the supported device at `port` into the selection (handle and name),
// in the selection's libusb context, made first when it has none. Each board
// served on a thread of its own has a context of its own: no thread ever
// handles the events of another board's transfers, and a board lost takes
// only its own context with it. False once the Error line says why.
bool open_in_own_context(DeviceSelection& selection, const usb::PortPath& port);

// Closes the board's handles and drops its lock; its context stays.
void let_go(DeviceSelection& selection);

// The device list, once "Detected N USB devices" is logged; nothing once the
// failure is.
std::optional<DeviceList> detect_devices(libusb_context* context);

// Walks the device list once: the device at options.port_path when given,
// else every supported device that opens; nothing once the failure is logged.
std::optional<std::vector<Candidate>> discover(libusb_context* context, const UpdaterOptions& options);

// A device as the kernel tells it apart from every other on the machine: its
// bus and its address on that bus. A board that leaves and comes back, even
// at the same port, has another.
struct DeviceAddress {
    int bus = 0;
    int address = 0;

    friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};

DeviceAddress address_of(libusb_device* device);

struct SupportedBoard {
    std::string name;
    usb::PortPath port;
};

// The supported devices in port order, none of them opened.
std::vector<SupportedBoard> supported_boards(std::span<libusb_device* const> devices);

// The board in the record of the run, when it keeps one: its name and port (its speed once asked).
void note_board(const std::string& name, const std::string& port);

enum class BoardReadiness { ready, in_use, refused };

// Readies the opened board of the selection (its handle set) for the
// operation: takes its lock, checks its speed and that it can run the
// operation, and reads its system identifier when the operation needs it.
// Anything but `ready` once the Error line that says why is logged.
BoardReadiness prepare_board(DeviceSelection& selection, const UpdaterOptions& options);

// 0 when the board does not answer.
std::uint16_t read_system_id(libusb_device_handle* handle);

#endif
