#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virtual_board {

// One entry of the updater's device table: what the emulated board shows on the bus.
struct BoardIdentity {
  std::string name;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// CYBOOT, CYFLASH, GALEN, HOLM and ORVANE with their vendor and product identifiers.
const std::vector<BoardIdentity>& known_identities();

// The table entry called `name` (exact, upper case), or nothing.
std::optional<BoardIdentity> find_identity(std::string_view name);

}  // namespace virtual_board
