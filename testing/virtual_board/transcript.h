#pragma once

#include <span>
#include <string>
#include <vector>

#include "testing/virtual_board/control_setup.h"

namespace virtual_board {

// One control transfer as the board saw it.
struct TranscriptEntry {
  SetupPacket setup;
  std::vector<uint8_t> data;  // bytes sent by the host (OUT) or returned to it (IN)
  int result = 0;             // bytes moved, or negative errno (see TransferOutcome)
};

using Transcript = std::vector<TranscriptEntry>;

// Text form, one line per transfer, seven fields separated by one blank:
//   bmRequestType bRequest wValue wIndex wLength result data
// bmRequestType and bRequest as 2 lower-case hex digits, wValue and wIndex as 4,
// wLength and result in signed decimal, data as lower-case hex without blanks
// ("-" when empty). Example, the system identifier read of a board with id 0x30:
//   c0 72 0000 0000 2 2 3000
// and a stalled flash read of sector 5:
//   c0 c3 0000 0005 256 -32 -
std::string format_transcript_line(const TranscriptEntry& entry);

// Bytes as lower-case hex digits without blanks, two a byte ("" for none).
std::string lower_hex(std::span<const uint8_t> bytes);

// How many transfers each bRequest had in each direction: lines "c5 out 4096",
// by rising bRequest, "in" before "out".
std::string format_transfer_counts(const Transcript& transcript);

// All lines, each ended by '\n'.
std::string format_transcript(const Transcript& transcript);

}  // namespace virtual_board
