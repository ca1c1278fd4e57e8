#ifndef LUMORA_BOARDS_UTILS_ERASED_BYTES_H
#define LUMORA_BOARDS_UTILS_ERASED_BYTES_H

// An erase leaves every bit of a NOR flash set: bytes that are all 0xFF need
// no write after it.

#include <algorithm>
#include <cstddef>
#include <vector>

// Whether the `size` bytes of `data` at `offset` are all 0xFF.
inline bool all_erased(const std::vector<unsigned char>& data, std::size_t offset, std::size_t size) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::all_of(first, first + static_cast<std::ptrdiff_t>(size),
                       [](unsigned char byte) { return byte == 0xFF; });
}

#endif
