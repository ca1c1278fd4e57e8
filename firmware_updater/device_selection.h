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
};

std::int64_t usb_speed_mbps(int speed_code);

// libusb in a context of its own; empty once "Init Error" is logged.
UsbContext init_usb();
// The devices libusb sees; nothing once "Get Device Error" is logged.
std::optional<DeviceList> get_device_list(libusb_context* context);

// The device table's name for a device, from its descriptor alone (the
// device is not opened); nothing for a device the updater does not support.
std::optional<std::string> supported_name(libusb_device* device);

usb::PortPath port_path_of(libusb_device* device);

// The one supported board (the one at options.port_path when given), open
// and locked; nothing when the run must end with status 1.
std::optional<DeviceSelection> select_device(const UpdaterOptions& options);

// 0 when the board does not answer.
std::uint16_t read_system_id(libusb_device_handle* handle);

#endif
