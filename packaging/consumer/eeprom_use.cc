/*
 * Prints what the EEPROM object says of its device and checks that a write past the last address
 * is refused.
 */
#include "devices/others/i2c_eeprom.h"

#include <cstdio>
#include <string>

#include "library_uses.h"

bool use_eeprom_library(std::ostringstream& log) {
    I2cEeprom eeprom(0x50);
    std::printf("eeprom: device 0x%02x, last address 0x%05x, page %u bytes\n", eeprom.device_address,
                static_cast<unsigned>(eeprom.max_address), static_cast<unsigned>(eeprom.page_size));
    log.str("");
    // Refused before any request, so no board is needed.
    std::vector<unsigned char> data(8, 0);
    // The message expected below also pins max_address: 0x20000 is one past it, so it has to be
    // 0x1FFFF.
    const int result = eeprom.write(nullptr, eeprom.max_address + 1, data);
    return result == -1 && log.str() == "I2C EEPROM address 0x20000 is out of range.\n";
}
