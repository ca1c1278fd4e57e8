#include "testing/virtual_board/sysfs_device.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace virtual_board {

namespace {

// The host controller of USB/IP, whose root hubs carry devices that are not on a local
// wire: what the emulated boards are, too.
const char* const kHostController = "vhci_hcd";
constexpr int kUsbMajor = 189;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::string format(const char* pattern, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

uint16_t word_at(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

bool is_root_hub(const BusPosition& position) { return position.port.rfind("usb", 0) == 0; }

// The port part of the name, "1.2" for 1-1.2; "0" for a root hub.
std::string devpath(const BusPosition& position) {
  return is_root_hub(position) ? "0" : position.port.substr(position.port.find('-') + 1);
}

// The name of interface 0 of configuration 1: 1-1.2:1.0, and 1-0:1.0 for a root hub.
std::string interface_name(const BusPosition& position) {
  const std::string device = is_root_hub(position) ? std::to_string(position.bus) + "-0" : position.port;
  return device + ":1.0";
}

// A link from a sysfs folder to /sys/bus/SUBSYSTEM/drivers/DRIVER.
std::string driver_link(const std::string& path, const std::string& subsystem, const std::string& driver) {
  std::string up;
  for (char letter : path) {
    if (letter == '/') up += "../";
  }
  return "L: driver=" + up + "bus/" + subsystem + "/drivers/" + driver + "\n";
}

std::string attribute(const std::string& name, const std::string& value) { return "A: " + name + "=" + value + "\\n\n"; }
std::string property(const std::string& name, const std::string& value) { return "E: " + name + "=" + value + "\n"; }

// What both the device and its interface carry: PRODUCT and TYPE, as udev rules match them.
std::string identity_properties(const DeviceDescriptors& descriptors) {
  const std::vector<uint8_t>& d = descriptors.device;
  char text[96];
  std::snprintf(text, sizeof text, "E: PRODUCT=%x/%x/%x\nE: TYPE=%u/%u/%u\n", word_at(d, 8), word_at(d, 10),
                word_at(d, 12), d[4], d[5], d[6]);
  return text;
}

}  // namespace

std::string device_node(const BusPosition& position) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", position.bus, position.device);
  return path;
}

std::string root_hub_name(int bus) { return "usb" + std::to_string(bus); }

std::string sysfs_path(const std::string& port) {
  const size_t dash = port.find('-');
  const int bus = std::stoi(port.substr(port.rfind("usb", 0) == 0 ? 3 : 0, dash));
  std::string path = "/devices/platform/" + std::string(kHostController) + "." + std::to_string(bus - 1) + "/" +
                     root_hub_name(bus);
  if (dash == std::string::npos) return path;
  for (size_t end = port.find('.', dash); end != std::string::npos; end = port.find('.', end + 1)) {
    path += "/" + port.substr(0, end);
  }
  return path + "/" + port;
}

std::string host_controller_description(int bus) {
  const std::string path = "/devices/platform/" + std::string(kHostController) + "." + std::to_string(bus - 1);
  return "P: " + path + "\n" + property("SUBSYSTEM", "platform") + property("DRIVER", kHostController) +
         driver_link(path, "platform", kHostController);
}

std::string sysfs_description(const SysfsDevice& device) {
  const BusPosition& position = device.position;
  const DeviceDescriptors& descriptors = device.descriptors;
  const std::vector<uint8_t>& d = descriptors.device;
  const std::vector<uint8_t>& c = descriptors.configuration;
  const std::string node = device_node(position);
  const bool superspeed = is_superspeed(device.speed);

  std::string text = "P: " + sysfs_path(position.port) + "\n";
  if (device.with_node) text += "N: " + node.substr(5) + "\n";
  text += property("SUBSYSTEM", "usb") + property("DEVTYPE", "usb_device") + property("DRIVER", "usb") +
          property("DEVNAME", node) + format("E: BUSNUM=%03u\n", position.bus) +
          format("E: DEVNUM=%03u\n", position.device) + property("MAJOR", std::to_string(kUsbMajor)) +
          property("MINOR", std::to_string((position.bus - 1) * 128 + position.device - 1)) +
          identity_properties(descriptors);
  text += attribute("busnum", std::to_string(position.bus)) + attribute("devnum", std::to_string(position.device)) +
          attribute("devpath", devpath(position)) + attribute("speed", device.speed) +
          attribute("version", format("%2x.", d[3]) + format("%02x", d[2])) +
          attribute("bDeviceClass", format("%02x", d[4])) + attribute("bDeviceSubClass", format("%02x", d[5])) +
          attribute("bDeviceProtocol", format("%02x", d[6])) +
          attribute("bMaxPacketSize0", std::to_string(superspeed ? 1u << d[7] : d[7])) +
          attribute("idVendor", format("%04x", word_at(d, 8))) + attribute("idProduct", format("%04x", word_at(d, 10))) +
          attribute("bcdDevice", format("%04x", word_at(d, 12))) +
          attribute("bNumConfigurations", std::to_string(d[17])) + attribute("bConfigurationValue", "1") +
          attribute("bNumInterfaces", format("%2u", c[4])) + attribute("bmAttributes", format("%2x", c[7])) +
          attribute("bMaxPower", std::to_string(c[8] * (superspeed ? 8u : 2u)) + "mA") +
          attribute("configuration", "") + attribute("maxchild", std::to_string(descriptors.hub_ports)) +
          attribute("rx_lanes", "1") + attribute("tx_lanes", "1") + attribute("authorized", "1") +
          attribute("avoid_reset_quirk", "0") + attribute("quirks", "0x0") + attribute("urbnum", "0") +
          attribute("ltm_capable", "no") + attribute("removable", is_root_hub(position) ? "unknown" : "removable");
  const char* const names[] = {"manufacturer", "product", "serial"};
  for (size_t i = 0; i < 3; ++i) {
    if (d[14 + i] != 0) text += attribute(names[i], descriptors.strings[d[14 + i] - 1]);
  }
  std::vector<uint8_t> cached = d;
  cached.insert(cached.end(), c.begin(), c.end());
  return text + "H: descriptors=" + hex(cached) + "\n";
}

std::string sysfs_interface_description(const SysfsDevice& device) {
  const DeviceDescriptors& descriptors = device.descriptors;
  const std::vector<uint8_t>& d = descriptors.device;
  const uint8_t* i = descriptors.configuration.data() + 9;  // interface 0 follows the configuration
  char modalias[96];
  std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin00",
                word_at(d, 8), word_at(d, 10), word_at(d, 12), d[4], d[5], d[6], i[5], i[6], i[7]);
  const std::string path = sysfs_path(device.position.port) + "/" + interface_name(device.position);
  std::string text = "P: " + path + "\n" + property("SUBSYSTEM", "usb") + property("DEVTYPE", "usb_interface") +
                     identity_properties(descriptors) +
                     format("E: INTERFACE=%u/", i[5]) + format("%u/", i[6]) + format("%u\n", i[7]) +
                     property("MODALIAS", modalias);
  text += attribute("bInterfaceNumber", format("%02x", i[2])) + attribute("bAlternateSetting", format("%2u", i[3])) +
          attribute("bNumEndpoints", format("%02x", i[4])) + attribute("bInterfaceClass", format("%02x", i[5])) +
          attribute("bInterfaceSubClass", format("%02x", i[6])) +
          attribute("bInterfaceProtocol", format("%02x", i[7])) + attribute("supports_autosuspend", "1") +
          attribute("authorized", "1") + attribute("modalias", modalias);
  // Hubs are the kernel's own hub driver's; a board waits for a program to claim it.
  if (descriptors.hub_ports > 0) text += property("DRIVER", "hub") + driver_link(path, "usb", "hub");
  return text;
}

}  // namespace virtual_board
