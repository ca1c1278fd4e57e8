#ifndef LUMORA_FIRMWARE_UPDATER_SHA256_H
#define LUMORA_FIRMWARE_UPDATER_SHA256_H

// SHA-256 (FIPS 180-4), for the run's record: which image went on a board,
// and whether its flash reads back as that image; the virtual board's summary
// of a board's memories uses the same.

#include <cstddef>
#include <span>
#include <string>

// The digest of the `size` bytes at `data`, as 64 lower-case hexadecimal
// digits (what sha256sum prints).
std::string sha256_hex(const unsigned char* data, std::size_t size);

inline std::string sha256_hex(std::span<const unsigned char> bytes) { return sha256_hex(bytes.data(), bytes.size()); }

#endif
