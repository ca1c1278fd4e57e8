#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/virtual_board/board_identity.h"

namespace virtual_board {

// The texts a device names itself with; an empty one has no string (index 0).
struct DeviceStrings {
  std::string manufacturer;
  std::string product;
  std::string serial;
};

// Everything a device answers to GET_DESCRIPTOR, and what the kernel caches in sysfs.
struct DeviceDescriptors {
  std::vector<uint8_t> device;         // 18 bytes
  std::vector<uint8_t> configuration;  // the one configuration with its interface and endpoints
  std::vector<uint8_t> bos;            // the binary device object store; empty below USB 2.01
  std::vector<std::string> strings;    // string index 1, 2, ...
  uint8_t hub_ports = 0;               // a hub's downstream ports; 0 for a board
};

// SuperSpeed and faster, as sysfs speed text.
bool is_superspeed(const std::string& speed);

// The strings a board of this kind shows unless the runner sets others. The boot loader's
// are those of the controller's ROM boot loader; the others, the firmware's.
DeviceStrings default_strings(const std::string& board_name);

// A board: vendor-specific interface 0 without endpoints, bus powered.
DeviceDescriptors board_descriptors(const BoardIdentity& identity, const std::string& speed,
                                    const DeviceStrings& strings);

// A hub (class 9) with `ports` ports and its status change endpoint; `release` is bcdDevice.
DeviceDescriptors hub_descriptors(const BoardIdentity& identity, const std::string& speed,
                                  const DeviceStrings& strings, uint16_t release, uint8_t ports);

// String descriptor `index` (0: the language table, US English), or nothing past the last.
std::vector<uint8_t> string_descriptor(const DeviceDescriptors& descriptors, uint8_t index);

}  // namespace virtual_board
