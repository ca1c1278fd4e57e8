/*
 * Looks names up in one fixed table and decides by name which vendor requests a board serves.
 */
#include "testing/virtual_board/board_identity.h"

namespace virtual_board {

const std::vector<BoardIdentity>& known_identities() {
  static const std::vector<BoardIdentity> identities = {
      {"CYBOOT", 0x04B4, 0x00F3}, {"CYFLASH", 0x04B4, 0x4720}, {"GALEN", 0x04B4, 0x00F4},
      {"HOLM", 0x04B4, 0x00F5},   {"ORVANE", 0x1409, 0x8E00},
  };
  return identities;
}

std::optional<BoardIdentity> find_identity(std::string_view name) {
  for (const BoardIdentity& identity : known_identities()) {
    if (identity.name == name) return identity;
  }
  return std::nullopt;
}

VendorRequests vendor_requests(std::string_view name) {
  // Fields left out keep their default of true, so CYBOOT serves ram and, below, CYFLASH serves
  // flash.
  if (name == "CYBOOT") return {.system_id = false, .eeprom = false, .flash = false};
  if (name == "CYFLASH") return {.ram = false, .system_id = false, .eeprom = false};
  return {};
}

}  // namespace virtual_board
