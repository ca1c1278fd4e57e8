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

// An xHCI controller registers two buses, USB 2 first: controller k has the USB 2 bus 2k-1
// and the SuperSpeed bus 2k, whose ports pair up as the two sides of each physical port.
int controller_of_bus(int bus);
int peer_bus(int bus);
int bus_for_speed(int controller, const std::string& speed);
// True when two port paths name the same connector: the same path, or its peer on the other
// bus of the controller ("1-1.3" and "2-1.3").
bool same_physical_port(const std::string& one, const std::string& other);

// The sysfs folder as the kernel makes it, below the bus's host controller and root hub:
// /devices/platform/vhci_hcd.0/usb1/1-1/1-1.2 for 1-1.2, /devices/platform/vhci_hcd.0/usb2 for
// usb2. libusb finds a device's parent,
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

// The virtual host controller that bus `bus` and its peer hang from, a platform device.
std::string host_controller_description(int bus);

}  // namespace virtual_board
