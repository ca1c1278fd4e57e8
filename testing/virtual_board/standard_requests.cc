/*
 * Decides how the emulated device replies to the standard control requests on endpoint 0. The
 * entry point passes over other request types, then picks a case by request code and checks
 * direction, recipient and fields before it answers. A request that fails those checks leaves the
 * switch and ends in the final stall. The configuration value and the remote wake-up flag live in
 * the caller's state, and the configuration value in turn decides whether the interface and its
 * endpoints exist for later requests.
 */
#include "testing/virtual_board/standard_requests.h"

#include <algorithm>
#include <cerrno>

namespace virtual_board {

namespace {

enum Request : uint8_t {
  kGetStatus = 0x00,
  kClearFeature = 0x01,
  kSetFeature = 0x03,
  kGetDescriptor = 0x06,
  kGetConfiguration = 0x08,
  kSetConfiguration = 0x09,
  kGetInterface = 0x0A,
  kSetInterface = 0x0B,
};

constexpr uint8_t kToDevice = 0x00, kToInterface = 0x01, kToEndpoint = 0x02;
constexpr uint16_t kEndpointHalt = 0, kDeviceRemoteWakeup = 1;
constexpr uint8_t kSelfPowered = 0x40, kRemoteWakeupCapable = 0x20;

TransferOutcome done() { return TransferOutcome{0, {}}; }

// The low five bits name the recipient: 0x81 is a read addressed to the interface.
uint8_t recipient(const SetupPacket& setup) { return setup.request_type & 0x1F; }
// Byte 7 of a configuration descriptor is bmAttributes, so the descriptor must have at least eight
// bytes.
uint8_t attributes(const DeviceDescriptors& descriptors) { return descriptors.configuration[7]; }

// Endpoint 0 in either direction, and the interface's own endpoints.
bool has_endpoint(const DeviceDescriptors& descriptors, uint16_t address) {
  if ((address & 0x7F) == 0) return true;
  const std::vector<uint8_t>& bytes = descriptors.configuration;
  // Each descriptor starts with its own length, which leads to the next one; byte 1 is the type, 5
  // for an endpoint, and byte 2 the address.
  for (size_t at = 0; at + 2 < bytes.size(); at += bytes[at]) {
    // A zero length would keep the walk on the same descriptor forever.
    if (bytes[at] == 0) break;
    if (bytes[at + 1] == 0x05 && bytes[at + 2] == address) return true;
  }
  return false;
}

// An interface or a non-zero endpoint exists only while the device is configured.
bool exists(const DeviceDescriptors& descriptors, const StandardState& state, const SetupPacket& setup) {
  switch (recipient(setup)) {
    case kToDevice:
      return true;
    case kToInterface:
      return state.configuration != 0 && setup.index == 0;
    case kToEndpoint:
      // Bit 7 is the direction, so 0x00 and 0x80 both mean endpoint 0, which answers even in
      // configuration 0.
      return (setup.index & 0x7F) == 0 || (state.configuration != 0 && has_endpoint(descriptors, setup.index));
    default:
      return false;
  }
}

TransferOutcome get_status(const DeviceDescriptors& descriptors, const StandardState& state, const SetupPacket& setup) {
  if (setup.value != 0 || setup.length != 2 || !exists(descriptors, state, setup)) return stall();
  uint8_t status = 0;
  if (recipient(setup) == kToDevice) {
    // Bit 0 is self-powered, bit 1 remote wake-up enabled: attributes 0xE0 with wake-up on give 3.
    // Interfaces and endpoints report 0.
    status = static_cast<uint8_t>(((attributes(descriptors) & kSelfPowered) ? 1 : 0) | (state.remote_wakeup ? 2 : 0));
  }
  return returned({status, 0}, setup.length);
}

// Remote wake-up on the device, halt on an endpoint: the board never halts one, so clearing
// or setting it has nothing to change.
TransferOutcome feature(const DeviceDescriptors& descriptors, StandardState& state, const SetupPacket& setup,
                        bool set) {
  if (setup.length != 0 || !exists(descriptors, state, setup)) return stall();
  // Wake-up can be switched only if the configuration descriptor announces it; otherwise the
  // request stalls.
  if (recipient(setup) == kToDevice && setup.value == kDeviceRemoteWakeup &&
      (attributes(descriptors) & kRemoteWakeupCapable)) {
    state.remote_wakeup = set;
    return done();
  }
  if (recipient(setup) == kToEndpoint && setup.value == kEndpointHalt) return done();
  return stall();
}

TransferOutcome get_descriptor(const DeviceDescriptors& descriptors, const SetupPacket& setup) {
  const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
  // The high byte of the value is the descriptor type and the low byte its index: 0x0302 asks for
  // string 2. The index is not looked at for the device and BOS descriptors.
  switch (setup.value >> 8) {
    case 0x01:
      return returned(descriptors.device, setup.length);
    case 0x02:
      return index == 0 ? returned(descriptors.configuration, setup.length) : stall();
    case 0x03:
      return returned(string_descriptor(descriptors, index), setup.length);
    case 0x0F:
      return returned(descriptors.bos, setup.length);
    default:
      return stall();
  }
}

}  // namespace

// Bits 5 and 6 hold the request type: 0x21 leaves 0x20, a class request.
bool is_standard(const SetupPacket& setup) { return (setup.request_type & 0x60) == 0; }

std::optional<TransferOutcome> answer_standard(const DeviceDescriptors& descriptors, StandardState& state,
                                               const SetupPacket& setup, std::span<const uint8_t>) {
  if (!is_standard(setup)) return std::nullopt;
  const bool in = setup.is_in();
  const uint8_t to = recipient(setup);
  switch (setup.request) {
    case kGetStatus:
      if (in) return get_status(descriptors, state, setup);
      break;
    case kClearFeature:
    case kSetFeature:
      if (!in) return feature(descriptors, state, setup, setup.request == kSetFeature);
      break;
    case kGetDescriptor:
      if (in && to == kToDevice) return get_descriptor(descriptors, setup);
      break;
    case kGetConfiguration:
      if (in && to == kToDevice && setup.length == 1) return returned({state.configuration}, 1);
      break;
    case kSetConfiguration:
      // Value 0 takes the device back to unconfigured, after which requests to interface 0 and the
      // non-zero endpoints stall until value 1 is set.
      if (!in && to == kToDevice && setup.value <= 1 && setup.length == 0) {
        state.configuration = static_cast<uint8_t>(setup.value);
        return done();
      }
      break;
    case kGetInterface:
      if (in && setup.length == 1 && exists(descriptors, state, setup) && to == kToInterface) return returned({0}, 1);
      break;
    case kSetInterface:
      // One alternate setting, 0.
      if (!in && to == kToInterface && setup.value == 0 && exists(descriptors, state, setup)) return done();
      break;
  }
  return stall();
}

}  // namespace virtual_board
