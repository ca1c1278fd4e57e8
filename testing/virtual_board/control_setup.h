#pragma once

#include <cstdint>
#include <vector>

namespace virtual_board {

// The 8-byte setup packet of a control transfer, fields in host order.
struct SetupPacket {
  uint8_t request_type = 0;  // bmRequestType
  uint8_t request = 0;       // bRequest
  uint16_t value = 0;        // wValue
  uint16_t index = 0;        // wIndex
  uint16_t length = 0;       // wLength

  bool is_in() const { return (request_type & 0x80) != 0; }
};

// Decodes the little-endian wire form (8 bytes).
SetupPacket decode_setup(const uint8_t* bytes);

// The board's answer to one control transfer.
//   result >= 0: bytes moved in the data stage (IN: in_data.size() == result).
//   result < 0: a negative errno as the USB stack reports it:
//     -EPIPE     stall                 (libusb: LIBUSB_ERROR_PIPE)
//     -EIO       I/O error             (libusb: LIBUSB_ERROR_IO)
//     -ETIMEDOUT the board never answers; the host's own timeout ends the
//                transfer (libusb: LIBUSB_ERROR_TIMEOUT), or it waits forever
//                when it set no time limit, as with a real board
//     -ENODEV    device gone           (libusb: LIBUSB_ERROR_NO_DEVICE)
struct TransferOutcome {
  int result = 0;
  std::vector<uint8_t> in_data;
};

// A stall (-EPIPE), and `data` returned to an IN request, cut to the host's wLength
// (nothing to return is a stall: the device has no such thing).
TransferOutcome stall();
TransferOutcome returned(std::vector<uint8_t> data, uint16_t length);

}  // namespace virtual_board
