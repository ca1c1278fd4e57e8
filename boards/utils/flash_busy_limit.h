#ifndef LUMORA_BOARDS_UTILS_FLASH_BUSY_LIMIT_H
#define LUMORA_BOARDS_UTILS_FLASH_BUSY_LIMIT_H

// How long one status wait may see the flash busy before the flash counts as
// wedged. SPI NOR parts take 2 to 3 s at most for a 64 KiB erase, so 30 s of
// busy answers mean the flash will not come back; the wait then ends and the
// board counts as lost (usb::LinkLoss::flash_busy).

#include <string>

#include "usb/link_state.h"

// 30,000 ms, or the milliseconds in LUMORA_FLASH_BUSY_LIMIT_MS (for runs of the
// whole program under test).
unsigned int flash_busy_limit_ms();
// For tests that call the flash code directly; 0 goes back to the default.
void set_flash_busy_limit_ms(unsigned int milliseconds);

// What ended the operation, to complete a sentence: "the board was unplugged
// or reset", "the flash stayed busy for more than 30 s", ...
std::string describe_flash_link_loss(usb::LinkLoss loss);

// The one Error line of a reader ("Verifying", "Reading") that a stop request
// ended before `sector`, with `done` of `count` sectors read.
void log_reading_stopped(const char* what, unsigned long sector, unsigned long done, unsigned long count);

#endif
