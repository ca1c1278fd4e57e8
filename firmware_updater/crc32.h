#ifndef LUMORA_FIRMWARE_UPDATER_CRC32_H
#define LUMORA_FIRMWARE_UPDATER_CRC32_H

// The CRC-32 of zlib, gzip and PNG (reflected polynomial 0xEDB88320): what
// `crc32` of Python's zlib or binascii gives for the same bytes.

#include <cstddef>
#include <cstdint>

std::uint32_t crc32_of(const unsigned char* data, std::size_t size);

#endif
