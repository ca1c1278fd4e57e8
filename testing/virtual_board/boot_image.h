#pragma once

#include <cstdint>
#include <vector>

#include "testing/virtual_board/spi_flash.h"

namespace virtual_board {

// Whether the controller's ROM boots the image in its SPI flash at power-up, as it judges
// one from flash offset 0: the "CY" signature, a control byte whose bit 0 is clear (code,
// not data), image type 0xB0 (firmware with checksum), section records of a length of one
// word or more back to back, and an end record (length 0) whose checksum is the sum, modulo
// 2^32, of every data word before it, all inside the controller's 512 KiB of RAM (524,288
// bytes from offset 0). Anything else, an erased flash first of all, is no image: the ROM
// then falls back to its USB boot loader.
bool holds_boot_image(const SpiFlash& flash);

// The smallest image that the ROM boots, 28 bytes: one data word, 0x04030201, loaded at
// 0x40000000 and started there. What a test writes where a whole firmware would do.
std::vector<uint8_t> smallest_boot_image();

}  // namespace virtual_board
