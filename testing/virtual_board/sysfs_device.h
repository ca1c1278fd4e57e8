#pragma once

#include <string>

#include "testing/virtual_board/board_identity.h"

namespace virtual_board {

// Where an emulated device sits: each device is the only one on its own bus, device 1.
struct BusPosition {
  int bus = 1;
  int device = 1;
};

// The node path libusb opens: /dev/bus/usb/BBB/DDD.
std::string device_node(BusPosition position);

// A umockdev device description (umockdev_testbed_add_from_string) of a USB device with
// the identity's vendor and product, the given sysfs speed text, and one configuration
// with one vendor interface. Without `with_node` the device has no /dev node, so it is
// listed but cannot be opened.
std::string sysfs_description(const BoardIdentity& identity, const std::string& speed, BusPosition position,
                              bool with_node);

}  // namespace virtual_board
