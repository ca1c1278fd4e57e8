/*
 * Renders recorded control transfers as text, either one line for each transfer in recorded order
 * or a tally by request and direction; no state is kept between calls.
 */
#include "testing/virtual_board/transcript.h"

#include <cstdio>
#include <map>
#include <utility>

namespace virtual_board {

std::string lower_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // High nibble first, so 0xC5 becomes "c5".
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

namespace {
// The dash keeps the seventh field present when a line is split at blanks.
std::string hex_bytes(const std::vector<uint8_t>& data) { return data.empty() ? "-" : lower_hex(data); }
}  // namespace

std::string format_transcript_line(const TranscriptEntry& entry) {
  const SetupPacket& s = entry.setup;
  char fields[64];
  std::snprintf(fields, sizeof fields, "%02x %02x %04x %04x %u %d ", s.request_type, s.request, s.value, s.index,
                s.length, entry.result);
  // The prefix already ends in a blank; data is appended outside the fixed buffer because its
  // length varies.
  return fields + hex_bytes(entry.data);
}

std::string format_transcript(const Transcript& transcript) {
  std::string text;
  for (const TranscriptEntry& entry : transcript) {
    text += format_transcript_line(entry);
    text += '\n';
  }
  return text;
}

std::string format_transfer_counts(const Transcript& transcript) {
  // Key: bRequest, then 0 for device to host and 1 for host to device.
  std::map<std::pair<int, int>, long> counts;
  for (const TranscriptEntry& entry : transcript) {
    // Bit 7 set means device to host: 0xC0 counts as in, 0x40 as out.
    const bool out = (entry.setup.request_type & 0x80) == 0;
    ++counts[{entry.setup.request, out ? 1 : 0}];
  }
  std::string text;
  // The map iterates in key order, which yields the sorted output without a separate sort.
  for (const auto& [key, count] : counts) {
    char line[48];
    std::snprintf(line, sizeof line, "%02x %s %ld\n", key.first, key.second ? "out" : "in", count);
    text += line;
  }
  return text;
}

}  // namespace virtual_board
