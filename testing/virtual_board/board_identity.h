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

// The vendor requests the controller answers, which depends on what it runs; any other
// stalls, as on the real controller. Every identity answers the standard requests.
struct VendorRequests {
  bool ram = true;        // 0xA0: RAM write, start and read back
  bool system_id = true;  // 0x72
  bool eeprom = true;     // 0xBA to 0xBC
  bool flash = true;      // 0xC2 to 0xC7, both flashes
};

// CYBOOT, the ROM boot loader: only its RAM request. CYFLASH, a flash-programming image:
// only the flash requests; it knows nothing of the board it runs on, so no system
// identifier and no EEPROM. A camera's own firmware, or an unknown name: all of them.
VendorRequests vendor_requests(std::string_view name);

}  // namespace virtual_board
