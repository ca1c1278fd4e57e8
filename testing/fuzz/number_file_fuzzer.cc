// The number-file reader on any text: one 32-bit word per number counted,
// each the low half of what the line's own conversion gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boards/utils/number_file.h"

namespace {

std::uint32_t word_at(const std::vector<unsigned char>& data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(text);
    std::vector<unsigned char> words = {0xA5};  // appended to, never replaced
    const long count = append_number_lines(lines, words);
    if (count < 0 || words.size() != 1 + 4 * static_cast<std::size_t>(count) || words[0] != 0xA5) std::abort();

    // The same lines again, one by one, must give the same words.
    std::istringstream again(text);
    std::string line;
    std::size_t offset = 1;
    for (int number = 0; std::getline(again, line); ++number) {
        if (number < 2) continue;
        if (const auto value = parse_number_line(line)) {
            if (offset + 4 > words.size() || word_at(words, offset) != static_cast<std::uint32_t>(*value)) {
                std::abort();
            }
            offset += 4;
        }
    }
    if (offset != words.size()) std::abort();
    return 0;
}
