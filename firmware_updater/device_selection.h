#ifndef LUMORA_FIRMWARE_UPDATER_DEVICE_SELECTION_H
#define LUMORA_FIRMWARE_UPDATER_DEVICE_SELECTION_H

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "firmware_updater/updater_options.h"
#include "usb/link_state.h"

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
using UsbContext = std::unique_ptr<libusb_context, ContextRelease>;
using UsbHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

struct Candidate {
    std::string name;
    UsbHandle handle;
};

// Owns libusb for the rest of the run: the candidates' handles close before
// the context is released, as members go in reverse order.
struct DeviceSelection {
    UsbContext context;
    std::vector<Candidate> candidates;
    std::string name;
    libusb_device_handle* handle = nullptr;
    std::int64_t speed_mbps = 0;
    std::uint16_t system_id = 0;
};

std::int64_t usb_speed_mbps(int speed_code);

// The one supported board, open; nothing when the run must end with status 1.
std::optional<DeviceSelection> select_device(const UpdaterOptions& options);

// 0 when the board does not answer.
std::uint16_t read_system_id(libusb_device_handle* handle);

#endif
