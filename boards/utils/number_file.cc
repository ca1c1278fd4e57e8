/*
 * Turns lines of decimal text into binary words, with the parser deciding which lines count.
 */
#include "boards/utils/number_file.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Lowest byte first: 258 is stored as 02 01 00 00, and -1 as four FF bytes.
void append_word(std::vector<unsigned char>& data, std::int64_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<unsigned char>(word >> shift));
    }
}

}  // namespace

std::optional<std::int64_t> parse_number_line(const std::string& line) {
    // `strtoll` leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(line.c_str(), &end, 10);
    if (end == line.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return parsed;
}

long append_number_lines(std::istream& lines, std::vector<unsigned char>& data) {
    long count = 0;
    std::string line;
    if (!std::getline(lines, line)) {
        return count;
    }
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (const auto value = parse_number_line(line)) {
            append_word(data, *value);
            ++count;
        }
    }
    return count;
}
