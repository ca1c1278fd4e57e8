#ifndef LUMORA_FIRMWARE_UPDATER_BYTE_SIZE_H
#define LUMORA_FIRMWARE_UPDATER_BYTE_SIZE_H

#include <cstdint>
#include <optional>
#include <string>

// A size as an operator writes it: decimal digits, then K (times 1024) or M
// (times 1024 x 1024) if wanted, in either case: "4096", "64K", "16M". Nothing
// for any other text, 0, or more than 1 TiB (far beyond any flash here).
std::optional<std::uint64_t> parse_byte_size(const std::string& text);

#endif
