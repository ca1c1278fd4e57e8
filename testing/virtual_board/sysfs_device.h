#pragma once

#include <string>

#include "testing/virtual_board/board_identity.h"

namespace virtual_board {

// Where an emulated device sits.
struct BusPosition {
  int bus = 1;
  int device = 1;            // its address on the bus
  std::string port = "1-1";  // its sysfs name, the port path: the bus, a dash, the ports from the root hub down
};

// The node path libusb opens: /dev/bus/usb/BBB/DDD.
std::string device_node(const BusPosition& position);

// The sysfs folder as the kernel makes it, below the root hub: /devices/usb1/1-1/1-1.2 for 1-1.2.
// libusb finds a device's parent, and so its port numbers, from these names.
std::string sysfs_path(const std::string& port);

struct SysfsDevice {
  BoardIdentity identity;
  std::string speed = "5000";  // sysfs speed text
  BusPosition position;
  bool with_node = true;  // without a /dev node the device is listed but cannot be opened
  bool hub = false;       // a hub (class 9) rather than a vendor-specific board
};

// A umockdev device description (umockdev_testbed_add_from_string) of a USB device with
// the identity's vendor and product, the sysfs speed text, and one configuration with one
// interface.
std::string sysfs_description(const SysfsDevice& device);

}  // namespace virtual_board
