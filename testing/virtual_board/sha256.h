#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace virtual_board {

// The SHA-256 digest of `bytes` (FIPS 180-4), in lower-case hexadecimal as sha256sum
// prints it: what a board's summary gives of its memories, so that a test or a shell
// compares them with an image file without reading 16 MiB.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace virtual_board
