#ifndef LUMORA_CONSUMER_LIBRARY_USES_H
#define LUMORA_CONSUMER_LIBRARY_USES_H

#include <sstream>

// Each uses one library without a board, prints what it found and tells
// whether it behaved as documented. `log` receives the log statements.
bool use_flash_library(std::ostringstream& log);
bool use_eeprom_library(std::ostringstream& log);
bool use_boot_loader_library(std::ostringstream& log);
bool use_usb_library();

#endif
