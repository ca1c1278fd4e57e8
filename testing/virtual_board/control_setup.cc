/*
 * Turns raw setup bytes into host-order fields and builds the stall and data outcomes of control
 * transfers.
 */
#include "testing/virtual_board/control_setup.h"

#include <algorithm>
#include <cerrno>

namespace virtual_board {

namespace {
uint16_t little_endian16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
}  // namespace

SetupPacket decode_setup(const uint8_t* bytes) {
  return SetupPacket{bytes[0], bytes[1], little_endian16(bytes + 2), little_endian16(bytes + 4),
                     little_endian16(bytes + 6)};
}

TransferOutcome stall() { return TransferOutcome{-EPIPE, {}}; }

TransferOutcome returned(std::vector<uint8_t> data, uint16_t length) {
  if (data.empty()) return stall();
  // Only ever shortens: 18 bytes with a length of 8 become 8, and a length of 0 gives an empty
  // success, not a stall.
  data.resize(std::min<size_t>(data.size(), length));
  const int count = static_cast<int>(data.size());
  return TransferOutcome{count, std::move(data)};
}

}  // namespace virtual_board
