#ifndef LUMORA_BOARDS_UTILS_UTILS_FX3_RAM_FLASH_H
#define LUMORA_BOARDS_UTILS_UTILS_FX3_RAM_FLASH_H

// The board utilities in one include: the boot-loader RAM download and the
// SPI flash command sets.

#include "boards/utils/flash_cmd.h"
#include "boards/utils/fx3_ram_loader.h"

#endif
