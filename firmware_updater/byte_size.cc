/*
 * Reads digits and an optional one-letter unit in a single pass, refusing anything left over.
 */
#include "firmware_updater/byte_size.h"

#include <cctype>

namespace {

constexpr std::uint64_t largest_size = std::uint64_t{1} << 40;

std::uint64_t unit_of(char suffix) {
    switch (suffix) {
    case 'K':
    case 'k': return 1024;
    case 'M':
    case 'm': return 1024 * 1024;
    default: return 0;
    }
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(const std::string& text) {
    std::uint64_t number = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Tested at each digit, so number is at most 2^40 before the next multiplication and
        // cannot wrap.
        if (number > largest_size) {
            return std::nullopt;
        }
    }
    std::uint64_t unit = 1;
    if (i + 1 == text.size()) {
        unit = unit_of(text[i++]);
    }
    // unit == 0 must be tested before the division. A lone "K" arrives with i = 1 and is refused
    // by number == 0.
    if (i == 0 || i != text.size() || unit == 0 || number == 0 || number > largest_size / unit) {
        return std::nullopt;
    }
    return number * unit;
}
