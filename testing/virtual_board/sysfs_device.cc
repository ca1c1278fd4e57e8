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

std::string hex(const std::vector<uint8_t>& bytes, const char* pattern = "%02x") {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, pattern, byte);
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

std::string attribute(const std::string& name, const std::string& value) { return "A: " + name + "=" + value + "\\n\n"; }
std::string property(const std::string& name, const std::string& value) { return "E: " + name + "=" + value + "\n"; }

// The way from a sysfs folder up to /sys, for a link that names its target from there.
std::string up_to_sys(const std::string& path) {
  std::string up;
  for (char letter : path) {
    if (letter == '/') up += "../";
  }
  return up;
}

// A link from a sysfs folder to /sys/bus/SUBSYSTEM/drivers/DRIVER.
std::string driver_link(const std::string& path, const std::string& subsystem, const std::string& driver) {
  return "L: driver=" + up_to_sys(path) + "bus/" + subsystem + "/drivers/" + driver + "\n";
}

// The sysfs name of a hub's port folder below its interface: usb1-port3 on a root hub,
// 1-1-port3 on the hub at 1-1.
std::string port_folder(const BusPosition& hub, int port) { return hub.port + "-port" + std::to_string(port); }

// Where a hub's port folder lives, by the hub's sysfs name.
std::string port_folder_path(const std::string& hub, int port) {
  const int bus = std::stoi(hub.substr(hub.rfind("usb", 0) == 0 ? 3 : 0));
  const BusPosition position{bus, 0, hub};
  return sysfs_path(hub) + "/" + interface_name(position) + "/" + port_folder(position, port);
}

// The same hub on the other bus of its controller: usb1 and usb2, 1-1.2 and 2-1.2.
std::string peer_name(const BusPosition& hub) {
  const std::string bus = std::to_string(peer_bus(hub.bus));
  if (is_root_hub(hub)) return root_hub_name(peer_bus(hub.bus));
  return bus + hub.port.substr(hub.port.find('-'));
}

// Each port of a hub as the kernel shows it below the hub's interface: its connect type, on a
// SuperSpeed hub whether link power management may be used, and the `peer` link to the port
// of the other bus that shares the same connector.
std::string port_folders(const SysfsDevice& hub, const std::string& interface_path) {
  std::string text;
  const bool superspeed = is_superspeed(hub.speed);
  for (int port = 1; port <= hub.descriptors.hub_ports; ++port) {
    const std::string folder = port_folder(hub.position, port);
    text += attribute(folder + "/connect_type", "hotplug");
    if (superspeed) text += attribute(folder + "/usb3_lpm_permit", "u1_u2");
    text += "L: " + folder + "/peer=" + up_to_sys(interface_path + "/" + folder) +
            port_folder_path(peer_name(hub.position), port).substr(1) + "\n";
  }
  return text;
}

// A device's link to the port folder of the hub it is plugged into.
std::string port_link(const BusPosition& position) {
  const size_t dot = position.port.rfind('.');
  const size_t dash = position.port.find('-');
  const std::string hub = dot == std::string::npos ? root_hub_name(position.bus) : position.port.substr(0, dot);
  const int port = std::stoi(position.port.substr((dot == std::string::npos ? dash : dot) + 1));
  return "L: port=" + up_to_sys(sysfs_path(position.port)) + port_folder_path(hub, port).substr(1) + "\n";
}

// What both the device and its interface carry: PRODUCT and TYPE, as udev rules match them.
std::string identity_properties(const DeviceDescriptors& descriptors) {
  const std::vector<uint8_t>& d = descriptors.device;
  char text[96];
  std::snprintf(text, sizeof text, "E: PRODUCT=%x/%x/%x\nE: TYPE=%u/%u/%u\n", word_at(d, 8), word_at(d, 10),
                word_at(d, 12), d[4], d[5], d[6]);
  return text;
}

// The device number of the node, as the kernel's `dev` attribute and the udev database give
// it: the usb_device major, one block of 128 minors per bus.
unsigned node_minor(const BusPosition& position) {
  return static_cast<unsigned>((position.bus - 1) * 128 + position.device - 1);
}

// An endpoint's polling or NAK interval in microseconds, as the kernel decodes bInterval.
unsigned endpoint_interval(const uint8_t* endpoint, const std::string& speed) {
  const bool high_or_faster = speed == "480" || is_superspeed(speed);
  const uint8_t interval = endpoint[6];
  const unsigned exponential = interval > 0 ? 1u << (interval - 1) : 0;
  unsigned frames = 0;
  switch (endpoint[3] & 0x03) {
    case 0:  // control: microframes per NAK
      if (speed == "480") frames = interval;
      break;
    case 1:  // isochronous
      frames = exponential;
      break;
    case 2:  // bulk: microframes per NAK, out only
      if (speed == "480" && !(endpoint[2] & 0x80)) frames = interval;
      break;
    default:  // interrupt
      frames = high_or_faster ? exponential : interval;
  }
  return frames * (high_or_faster ? 125 : 1000);
}

// The folder the kernel makes for an endpoint, ep_XX, with the descriptor's fields.
std::string endpoint_folder(const uint8_t* endpoint, const std::string& speed) {
  const char* const types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
  const unsigned type = endpoint[3] & 0x03;
  const unsigned interval = endpoint_interval(endpoint, speed);
  const std::string shown = interval % 1000 ? std::to_string(interval) + "us" : std::to_string(interval / 1000) + "ms";
  const std::string folder = format("ep_%02x/", endpoint[2]);
  return attribute(folder + "uevent", "DEVTYPE=usb_endpoint") +
         attribute(folder + "bLength", format("%02x", endpoint[0])) +
         attribute(folder + "bEndpointAddress", format("%02x", endpoint[2])) +
         attribute(folder + "bmAttributes", format("%02x", endpoint[3])) +
         attribute(folder + "bInterval", format("%02x", endpoint[6])) +
         attribute(folder + "wMaxPacketSize", format("%04x", (endpoint[4] | (endpoint[5] << 8)) & 0x7FF)) +
         attribute(folder + "type", types[type]) + attribute(folder + "interval", shown) +
         attribute(folder + "direction", type == 0 ? "both" : (endpoint[2] & 0x80) ? "in" : "out");
}

// Endpoint 0 as the kernel describes it once the device is addressed: 512 bytes at
// SuperSpeed (where bMaxPacketSize0 is an exponent), else bMaxPacketSize0.
std::string endpoint0_folder(const DeviceDescriptors& descriptors, const std::string& speed) {
  const unsigned size = is_superspeed(speed) ? 512u : descriptors.device[7];
  const uint8_t endpoint[7] = {7, 5, 0x00, 0x00, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), 0};
  return endpoint_folder(endpoint, speed);
}

// The folders of the endpoints that interface 0 has, from its configuration descriptor.
std::string interface_endpoint_folders(const DeviceDescriptors& descriptors, const std::string& speed) {
  const std::vector<uint8_t>& c = descriptors.configuration;
  std::string text;
  for (size_t at = 0; at + 1 < c.size() && c[at] > 0; at += c[at]) {
    if (c[at + 1] == 5 && at + 7 <= c.size()) text += endpoint_folder(&c[at], speed);
  }
  return text;
}

}  // namespace

std::string device_node(const BusPosition& position) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", position.bus, position.device);
  return path;
}

std::string root_hub_name(int bus) { return "usb" + std::to_string(bus); }

int controller_of_bus(int bus) { return (bus + 1) / 2; }

int peer_bus(int bus) { return bus % 2 == 1 ? bus + 1 : bus - 1; }

int bus_for_speed(int controller, const std::string& speed) {
  return is_superspeed(speed) ? 2 * controller : 2 * controller - 1;
}

bool same_physical_port(const std::string& one, const std::string& other) {
  const size_t dash = one.find('-'), other_dash = other.find('-');
  if (dash == std::string::npos || other_dash == std::string::npos) return one == other;
  return controller_of_bus(std::stoi(one.substr(0, dash))) == controller_of_bus(std::stoi(other.substr(0, other_dash))) &&
         one.substr(dash) == other.substr(other_dash);
}

std::string sysfs_path(const std::string& port) {
  const size_t dash = port.find('-');
  const int bus = std::stoi(port.substr(port.rfind("usb", 0) == 0 ? 3 : 0, dash));
  std::string path = "/devices/platform/" + std::string(kHostController) + "." +
                     std::to_string(controller_of_bus(bus) - 1) + "/" + root_hub_name(bus);
  if (dash == std::string::npos) return path;
  // Appended piece by piece: g++ 12 warns (-Wrestrict) on a literal put before a
  // string, which it inlines as an overlapping copy.
  for (size_t end = port.find('.', dash); end != std::string::npos; end = port.find('.', end + 1)) {
    path += '/';
    path.append(port, 0, end);
  }
  return path + "/" + port;
}

std::string host_controller_description(int bus) {
  const std::string path =
      "/devices/platform/" + std::string(kHostController) + "." + std::to_string(controller_of_bus(bus) - 1);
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

  std::vector<uint8_t> cached = d;
  cached.insert(cached.end(), c.begin(), c.end());
  const std::string path = sysfs_path(position.port);
  std::string text = "P: " + path + "\n";
  // read() on a usbfs node gives what the `descriptors` attribute holds. (umockdev reads a
  // node's contents in upper-case hex only.)
  if (device.with_node) text += "N: " + node.substr(5) + "=" + hex(cached, "%02X") + "\n";
  if (!is_root_hub(position)) text += port_link(position);
  text += property("SUBSYSTEM", "usb") + property("DEVTYPE", "usb_device") + property("DRIVER", "usb") +
          property("DEVNAME", node) + format("E: BUSNUM=%03u\n", position.bus) +
          format("E: DEVNUM=%03u\n", position.device) + property("MAJOR", std::to_string(kUsbMajor)) +
          property("MINOR", std::to_string(node_minor(position))) + identity_properties(descriptors) +
          driver_link(path, "usb", "usb");
  text += attribute("dev", std::to_string(kUsbMajor) + ":" + std::to_string(node_minor(position))) +
          endpoint0_folder(descriptors, device.speed);
  text += attribute("busnum", std::to_string(position.bus)) + attribute("devnum", std::to_string(position.device)) +
          attribute("devpath", devpath(position)) + attribute("speed", device.speed) +
          attribute("version", format("%2x.", d[3]) + format("%02x", d[2])) +
          attribute("bDeviceClass", format("%02x", d[4])) + attribute("bDeviceSubClass", format("%02x", d[5])) +
          attribute("bDeviceProtocol", format("%02x", d[6])) +
          attribute("bMaxPacketSize0", std::to_string(d[7])) +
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
          attribute("authorized", "1") + attribute("modalias", modalias) +
          interface_endpoint_folders(descriptors, device.speed);
  // Hubs are the kernel's own hub driver's; a board waits for a program to claim it.
  if (descriptors.hub_ports > 0) {
    text += property("DRIVER", "hub") + driver_link(path, "usb", "hub") + port_folders(device, path);
  }
  return text;
}

}  // namespace virtual_board
