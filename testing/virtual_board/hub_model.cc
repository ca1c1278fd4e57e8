/*
 * Answers control transfers as a USB hub would, in the USB 2.0 or the SuperSpeed layout depending
 * on the hub's own speed. Standard requests are tried first, then the hub class requests, and
 * whatever is left stalls. connect and disconnect edit a port map that port_status reads under the
 * same mutex, so the next status request shows the change.
 */
#include "testing/virtual_board/hub_model.h"

#include <algorithm>
#include <cerrno>

namespace virtual_board {

namespace {

constexpr uint8_t kClassToHub = 0x20;
constexpr uint8_t kClassToPort = 0x23;  // recipient "other": a port
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;

// wPortStatus bits of a USB 2.0 hub and of a SuperSpeed hub.
constexpr uint16_t kConnected = 0x0001, kEnabled = 0x0002;
constexpr uint16_t kPower = 0x0100, kLowSpeed = 0x0200, kHighSpeed = 0x0400;
// SuperSpeed hubs report power in bit 9, which means low speed on a USB 2.0 hub, so the two sets
// must not be mixed.
constexpr uint16_t kSuperSpeedPower = 0x0200, kLinkRxDetect = 5 << 5;

}  // namespace

HubModel::HubModel(DeviceDescriptors descriptors, std::string speed)
    : descriptors_(std::move(descriptors)), speed_(std::move(speed)) {}

void HubModel::connect(int port, const std::string& speed) {
  std::lock_guard lock(ports_mutex_);
  ports_[port] = speed;
}

void HubModel::disconnect(int port) {
  std::lock_guard lock(ports_mutex_);
  ports_.erase(port);
}

TransferOutcome HubModel::control_transfer(const SetupPacket& setup, std::span<const uint8_t> out_data) {
  if (auto standard = answer_standard(descriptors_, state_, setup, out_data)) return *standard;
  // Drops the direction bit, so 0xA3 and 0x23 both compare equal to kClassToPort; `in` keeps the
  // direction.
  const uint8_t type = setup.request_type & 0x7F;
  const bool in = setup.is_in();
  if (in && type == kClassToHub && setup.request == kGetDescriptor) return returned(hub_descriptor(), setup.length);
  if (in && type == kClassToHub && setup.request == kGetStatus) return returned({0, 0, 0, 0}, setup.length);
  if (in && type == kClassToPort && setup.request == kGetStatus && setup.index >= 1 &&
      setup.index <= descriptors_.hub_ports) {
    return returned(port_status(setup.index), setup.length);
  }
  // Port power, reset, suspend: accepted, the ports stay as they are.
  if (!in && type == kClassToPort && (setup.request == kClearFeature || setup.request == kSetFeature) &&
      (setup.index & 0xFF) >= 1 && (setup.index & 0xFF) <= descriptors_.hub_ports) {
    // Only the low byte of wIndex is taken as the port, because some port features carry a
    // selector in the high byte: 0x0102 means port 2.
    return TransferOutcome{0, {}};
  }
  return stall();
}

// USB 2.0 11.23.2.1 and USB 3.2 10.15.2.1: individual port power switching and over-current
// protection, no removable-device bits set (all removable).
std::vector<uint8_t> HubModel::hub_descriptor() const {
  const uint8_t ports = descriptors_.hub_ports;
  if (is_superspeed(speed_)) return {12, 0x2A, ports, 0x09, 0x00, 10, 0, 0, 0, 0, 0, 0};
  // One bit per port plus the reserved bit 0, rounded up to bytes: 7 ports need 1 byte (length 9),
  // 8 ports need 2 (length 11).
  const size_t bitmap = (ports + 1 + 7) / 8;
  std::vector<uint8_t> descriptor = {static_cast<uint8_t>(7 + 2 * bitmap), 0x29, ports, 0x09, 0x00, 50, 100};
  descriptor.insert(descriptor.end(), bitmap, 0x00);  // DeviceRemovable
  descriptor.insert(descriptor.end(), bitmap, 0xFF);  // PortPwrCtrlMask, kept for USB 1.0 compatibility
  return descriptor;
}

std::vector<uint8_t> HubModel::port_status(int port) const {
  // Held to the end, since `found` points into the map and a concurrent disconnect could erase its
  // entry.
  std::lock_guard lock(ports_mutex_);
  const auto found = ports_.find(port);
  uint16_t status = 0;
  if (is_superspeed(speed_)) {
    status = found == ports_.end() ? kSuperSpeedPower | kLinkRxDetect : kSuperSpeedPower | kConnected | kEnabled;
  } else if (found == ports_.end()) {
    status = kPower;
  } else {
    status = kPower | kConnected | kEnabled;
    // Any other speed text sets neither bit, which is how USB 2.0 reports full speed: 0x0103,
    // against 0x0503 for "480".
    if (found->second == "480") status |= kHighSpeed;
    if (found->second == "1.5") status |= kLowSpeed;
  }
  // Low byte first, then the change word, which stays zero even after a connect or disconnect.
  return {static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8), 0, 0};
}

}  // namespace virtual_board
