#include "testing/virtual_board/board_summary.h"

#include <algorithm>

#include "firmware_updater/sha256.h"
#include "testing/virtual_board/transcript.h"

namespace virtual_board {

namespace {

// The flash serial record: FPGA sector 600 of 4,096 bytes.
constexpr uint32_t kFlashSerialAddress = 600 * 4096;
constexpr size_t kSerialSize = 8;

// END and the digest of the bytes before it, from the memory's pieces in address order.
std::string used_part(const std::vector<std::span<const uint8_t>>& pieces) {
  size_t end = 0, at = 0;
  for (std::span<const uint8_t> piece : pieces) {
    const auto last = std::find_if(piece.rbegin(), piece.rend(), [](uint8_t byte) { return byte != 0xFF; });
    if (last != piece.rend()) end = at + static_cast<size_t>(piece.rend() - last);
    at += piece.size();
  }
  std::vector<uint8_t> used;
  used.reserve(end);
  for (std::span<const uint8_t> piece : pieces) {
    if (used.size() >= end) break;
    used.insert(used.end(), piece.begin(), piece.begin() + std::min(piece.size(), end - used.size()));
  }
  return std::to_string(end) + " " + sha256_hex(used);
}

}  // namespace

std::string format_board_summary(const BoardModel& board, const std::string& port, int number) {
  const EepromMemory::Contents& eeprom = board.eeprom().contents();
  const std::vector<uint8_t> flash_serial = board.flash(FlashId::fpga).read(kFlashSerialAddress, kSerialSize);
  return "port " + port + "\nboard " + std::to_string(number) + "\nidentity " + board.identity().name +
         "\nfw-flash " + used_part(board.flash(FlashId::firmware).erase_sectors()) + "\nfpga-flash " +
         used_part(board.flash(FlashId::fpga).erase_sectors()) + "\neeprom " +
         used_part({std::span<const uint8_t>(eeprom)}) + "\neeprom-serial " +
         lower_hex(std::span<const uint8_t>(eeprom).first(kSerialSize)) + "\nflash-serial " + lower_hex(flash_serial) + "\n" +
         format_board_time(board.board_time());
}

}  // namespace virtual_board
