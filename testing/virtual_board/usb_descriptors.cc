#include "testing/virtual_board/usb_descriptors.h"

namespace virtual_board {

namespace {

constexpr uint8_t kDeviceType = 0x01;
constexpr uint8_t kConfigurationType = 0x02;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kBosType = 0x0F;
constexpr uint8_t kCapabilityType = 0x10;
constexpr uint8_t kSuperSpeedCompanionType = 0x30;
constexpr uint8_t kHubClass = 0x09;
constexpr uint8_t kVendorClass = 0xFF;

uint8_t low(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t high(uint16_t value) { return static_cast<uint8_t>(value >> 8); }

// USB 3.1 at 10 Gbit/s, 3.0 at 5; below SuperSpeed a board says 2.10 (it supports link
// power management, as the controller does) and a hub 2.00.
uint16_t usb_release(const std::string& speed, bool hub) {
  if (speed == "10000") return 0x0310;
  if (is_superspeed(speed)) return 0x0300;
  return hub ? 0x0200 : 0x0210;
}

uint8_t endpoint0_size(const std::string& speed) {
  if (is_superspeed(speed)) return 9;  // 2^9 = 512 bytes
  return speed == "1.5" ? 8 : 64;
}

// Strings get indexes 1, 2, 3 in this order; the empty ones none.
std::vector<uint8_t> string_indexes(const DeviceStrings& strings, std::vector<std::string>& table) {
  std::vector<uint8_t> indexes;
  for (const std::string* text : {&strings.manufacturer, &strings.product, &strings.serial}) {
    if (text->empty()) {
      indexes.push_back(0);
      continue;
    }
    table.push_back(*text);
    indexes.push_back(static_cast<uint8_t>(table.size()));
  }
  return indexes;
}

DeviceDescriptors with_device(const BoardIdentity& identity, const std::string& speed, const DeviceStrings& strings,
                              uint8_t device_class, uint8_t protocol, uint16_t release, bool hub) {
  DeviceDescriptors descriptors;
  const std::vector<uint8_t> indexes = string_indexes(strings, descriptors.strings);
  const uint16_t usb = usb_release(speed, hub);
  descriptors.device = {18, kDeviceType, low(usb), high(usb), device_class, 0x00, protocol, endpoint0_size(speed),
                        low(identity.vendor_id), high(identity.vendor_id), low(identity.product_id),
                        high(identity.product_id), low(release), high(release), indexes[0], indexes[1], indexes[2],
                        1};
  if (usb >= 0x0201) {
    // USB 2.0 extension: link power management; at SuperSpeed also its own capability
    // (the speeds it can run at, U1/U2 exit latencies).
    std::vector<uint8_t> capabilities = {7, kCapabilityType, 0x02, 0x02, 0x00, 0x00, 0x00};
    if (is_superspeed(speed)) {
      capabilities.insert(capabilities.end(), {10, kCapabilityType, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07});
    }
    const uint16_t total = static_cast<uint16_t>(5 + capabilities.size());
    descriptors.bos = {5, kBosType, low(total), high(total), static_cast<uint8_t>(is_superspeed(speed) ? 2 : 1)};
    descriptors.bos.insert(descriptors.bos.end(), capabilities.begin(), capabilities.end());
  }
  return descriptors;
}

void set_configuration(DeviceDescriptors& descriptors, uint8_t attributes, uint8_t max_power,
                       std::vector<uint8_t> interface) {
  const uint16_t total = static_cast<uint16_t>(9 + interface.size());
  descriptors.configuration = {9, kConfigurationType, low(total), high(total), 1, 1, 0, attributes, max_power};
  descriptors.configuration.insert(descriptors.configuration.end(), interface.begin(), interface.end());
}

}  // namespace

bool is_superspeed(const std::string& speed) { return speed == "5000" || speed == "10000"; }

DeviceStrings default_strings(const std::string& board_name) {
  if (board_name == "CYBOOT") return {"Cypress", "WestBridge", "0000000004BE"};
  if (board_name == "CYFLASH") return {"Cypress", "FX3 SPI Flash Programmer", ""};
  return {"Lumora", board_name + " camera", "0001"};
}

DeviceDescriptors board_descriptors(const BoardIdentity& identity, const std::string& speed,
                                    const DeviceStrings& strings) {
  DeviceDescriptors descriptors = with_device(identity, speed, strings, 0x00, 0x00, 0x0100, false);
  // Bus powered, 100 mA below SuperSpeed (2 mA units), 400 mA at it (8 mA units).
  set_configuration(descriptors, 0x80, 0x32, {9, kInterfaceType, 0, 0, 0, kVendorClass, 0x00, 0x00, 0});
  return descriptors;
}

DeviceDescriptors hub_descriptors(const BoardIdentity& identity, const std::string& speed,
                                  const DeviceStrings& strings, uint16_t release, uint8_t ports) {
  const bool usb3 = is_superspeed(speed);
  // Protocol 3 for a SuperSpeed hub, 1 for a high-speed one with a single transaction translator.
  DeviceDescriptors descriptors =
      with_device(identity, speed, strings, kHubClass, usb3 ? 3 : (speed == "480" ? 1 : 0), release, true);
  descriptors.hub_ports = ports;
  // The status change endpoint: one bit per port and one for the hub, every 256 ms at most.
  const uint8_t bitmap_bytes = static_cast<uint8_t>((ports + 1 + 7) / 8);
  std::vector<uint8_t> interface = {9, kInterfaceType, 0, 0, 1, kHubClass, 0, 0, 0,
                                    7, kEndpointType, 0x81, 0x03, bitmap_bytes, 0, static_cast<uint8_t>(usb3 ? 8 : 12)};
  if (usb3) interface.insert(interface.end(), {6, kSuperSpeedCompanionType, 0, 0, bitmap_bytes, 0});
  set_configuration(descriptors, 0xE0, 0, std::move(interface));  // self powered, remote wake-up
  return descriptors;
}

std::vector<uint8_t> string_descriptor(const DeviceDescriptors& descriptors, uint8_t index) {
  if (index == 0) return {4, 0x03, 0x09, 0x04};
  if (index > descriptors.strings.size()) return {};
  const std::string& text = descriptors.strings[index - 1];
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char letter : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(letter), 0});  // UTF-16LE of ASCII
  return bytes;
}

}  // namespace virtual_board
