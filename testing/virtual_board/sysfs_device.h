#pragma once

#include <string>

#include "testing/virtual_board/usb_descriptors.h"

namespace virtual_board {

// Where an emulated device sits.
struct BusPosition {
  int bus = 1;
  int device = 1;            // its address on the bus; the root hub's is 1
  std::string port = "1-1";  // its sysfs name, the port path: the bus, a dash, the ports from the root hub down;
                             // "usb1" for the root hub of bus 1
};

// The node path libusb opens: /dev/bus/usb/BBB/DDD.
std::string device_node(const BusPosition& position);

// The root hub's sysfs name, usbB.
std::string root_hub_name(int bus);

// The sysfs folder as the kernel makes it, below the bus's host controller and root hub:
// /devices/platform/vhci_hcd.0/usb1/1-1/1-1.2 for 1-1.2. libusb finds a device's parent,
// and so its port numbers, from these names.
std::string sysfs_path(const std::string& port);

struct SysfsDevice {
  DeviceDescriptors descriptors;
  std::string speed = "5000";  // sysfs speed text
  BusPosition position;
  bool with_node = true;  // without a /dev node the device is listed but cannot be opened
};

// umockdev device descriptions (umockdev_testbed_add_from_string), one for the device and
// one for its interface, with the attributes and links the kernel gives them: what libusb,
// lsusb and udev read.
std::string sysfs_description(const SysfsDevice& device);
std::string sysfs_interface_description(const SysfsDevice& device);

// The virtual host controller that bus `bus` hangs from, a platform device.
std::string host_controller_description(int bus);

}  // namespace virtual_board
