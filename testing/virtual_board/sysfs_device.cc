#include "testing/virtual_board/sysfs_device.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace virtual_board {

namespace {

bool is_superspeed(const std::string& speed) { return speed == "5000" || speed == "10000"; }

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kHubClass = 0x09;

// Device descriptor, then one configuration holding one interface: vendor-specific for a
// board, a hub's for a hub.
std::vector<uint8_t> descriptors(const BoardIdentity& identity, const std::string& speed, bool hub) {
  const bool usb3 = is_superspeed(speed);
  const uint8_t device_class = hub ? kHubClass : 0x00;
  const uint8_t device_protocol = hub && usb3 ? 0x03 : 0x00;
  const uint8_t interface_class = hub ? kHubClass : kVendorClass;
  const auto low = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
  const auto high = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  return {
      18, 0x01, 0x00, static_cast<uint8_t>(usb3 ? 0x03 : 0x02),  // bLength, DEVICE, bcdUSB
      device_class, 0x00, device_protocol, static_cast<uint8_t>(usb3 ? 9 : 64),  // class, subclass, protocol, bMaxPacketSize0
      low(identity.vendor_id), high(identity.vendor_id), low(identity.product_id), high(identity.product_id),
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01,                         // bcdDevice, strings, bNumConfigurations
      9, 0x02, 18, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,            // CONFIGURATION, wTotalLength 18
      9, 0x04, 0x00, 0x00, 0x00, interface_class, 0x00, 0x00, 0x00,  // INTERFACE 0, no endpoints
  };
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace

std::string device_node(const BusPosition& position) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", position.bus, position.device);
  return path;
}

std::string sysfs_path(const std::string& port) {
  const size_t dash = port.find('-');
  std::string path = "/devices/usb" + port.substr(0, dash);
  for (size_t end = port.find('.', dash); end != std::string::npos; end = port.find('.', end + 1)) {
    path += "/" + port.substr(0, end);
  }
  return path + "/" + port;
}

std::string sysfs_description(const SysfsDevice& device) {
  const BusPosition& position = device.position;
  const std::string node = device_node(position);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/1\nA: busnum=%d\\n\nA: devnum=%d\\n\n", position.bus,
                position.device, device.identity.vendor_id, device.identity.product_id, position.bus, position.device);
  std::string text = "P: " + sysfs_path(position.port) + "\n";
  if (device.with_node) text += "N: " + node.substr(5) + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" + node + "\n";
  text += numbers;
  text += "A: bConfigurationValue=1\\n\nA: speed=" + device.speed + "\\n\n";
  text += "H: descriptors=" + hex(descriptors(device.identity, device.speed, device.hub)) + "\n";
  return text;
}

}  // namespace virtual_board
