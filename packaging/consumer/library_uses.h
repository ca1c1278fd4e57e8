#ifndef LUMORA_CONSUMER_LIBRARY_USES_H
#define LUMORA_CONSUMER_LIBRARY_USES_H

#include <sstream>

// Each uses one library, prints what it found and tells whether it behaved as
// documented. `log` receives the log statements. Only use_board needs a board.
bool use_flash_library(std::ostringstream& log);
bool use_eeprom_library(std::ostringstream& log);
bool use_boot_loader_library(std::ostringstream& log);
bool use_usb_library();
// Writes and reads back a few EEPROM bytes of the board that the virtual board
// plugs in by default.
bool use_board();

// Runs every use above and the log facility's own; 0 when all behaved.
int run_library_checks();

#endif
