#pragma once

#include <optional>
#include <span>

#include "testing/virtual_board/control_setup.h"
#include "testing/virtual_board/usb_descriptors.h"

namespace virtual_board {

// What the standard requests change on a device.
struct StandardState {
  uint8_t configuration = 1;  // the kernel configures a device as it enumerates it
  bool remote_wakeup = false;
};

// Answers a standard request (type bits 0) on endpoint 0 as USB 2.0 chapter 9 says:
// GET_STATUS, CLEAR_FEATURE, SET_FEATURE, GET_DESCRIPTOR (device, configuration, string,
// BOS), GET_CONFIGURATION, SET_CONFIGURATION, GET_INTERFACE, SET_INTERFACE, for one
// configuration with interface 0 and its endpoints. Anything else it may not do stalls.
// Nothing for class and vendor requests: they are the device's own.
std::optional<TransferOutcome> answer_standard(const DeviceDescriptors& descriptors, StandardState& state,
                                               const SetupPacket& setup, std::span<const uint8_t> out_data);

bool is_standard(const SetupPacket& setup);

}  // namespace virtual_board
