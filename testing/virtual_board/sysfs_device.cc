#include "testing/virtual_board/sysfs_device.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace virtual_board {

namespace {

bool is_superspeed(const std::string& speed) { return speed == "5000" || speed == "10000"; }

// Device descriptor, then one configuration holding one vendor-specific interface.
std::vector<uint8_t> descriptors(const BoardIdentity& identity, const std::string& speed) {
  const bool usb3 = is_superspeed(speed);
  const auto low = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
  const auto high = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  return {
      18, 0x01, 0x00, static_cast<uint8_t>(usb3 ? 0x03 : 0x02),  // bLength, DEVICE, bcdUSB
      0x00, 0x00, 0x00, static_cast<uint8_t>(usb3 ? 9 : 64),      // class, subclass, protocol, bMaxPacketSize0
      low(identity.vendor_id), high(identity.vendor_id), low(identity.product_id), high(identity.product_id),
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01,                         // bcdDevice, strings, bNumConfigurations
      9, 0x02, 18, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,            // CONFIGURATION, wTotalLength 18
      9, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,          // INTERFACE 0, vendor class, no endpoints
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

std::string device_node(BusPosition position) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", position.bus, position.device);
  return path;
}

std::string sysfs_description(const BoardIdentity& identity, const std::string& speed, BusPosition position,
                              bool with_node) {
  const std::string node = device_node(position);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/1\nA: busnum=%d\\n\nA: devnum=%d\\n\n", position.bus,
                position.device, identity.vendor_id, identity.product_id, position.bus, position.device);
  std::string text = "P: /devices/usb" + std::to_string(position.bus) + "\n";
  if (with_node) text += "N: " + node.substr(5) + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" + node + "\n";
  text += numbers;
  text += "A: bConfigurationValue=1\\n\nA: speed=" + speed + "\\n\n";
  text += "H: descriptors=" + hex(descriptors(identity, speed)) + "\n";
  return text;
}

}  // namespace virtual_board
