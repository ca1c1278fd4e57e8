#ifndef LUMORA_LOG_TERMINAL_SCREEN_H
#define LUMORA_LOG_TERMINAL_SCREEN_H

// Test support: the lines a terminal shows after the bytes written to it,
// for the sequences the progress lines use (carriage return, newline, cursor
// up, erase to the end of the line or of the screen), with nothing scrolled
// away. Any other escape sequence is dropped.

#include <cstddef>
#include <string>
#include <vector>

namespace Lumora {

inline std::vector<std::string> terminalScreen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            column = 0;
            if (++row == lines.size()) {
                lines.emplace_back();
            }
        } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) {
                ++end;
            }
            const std::string argument = bytes.substr(i + 2, end - i - 2);
            const char command = end < bytes.size() ? bytes[end] : '\0';
            if (command == 'A') {
                const std::size_t up = argument.empty() ? 1 : std::stoul(argument);
                row = up > row ? 0 : row - up;
            } else if (command == 'K') {
                lines[row].resize(std::min(lines[row].size(), column));
            } else if (command == 'J') {
                lines[row].resize(std::min(lines[row].size(), column));
                lines.resize(row + 1);
            }
            i = end;
        } else {
            std::string& line = lines[row];
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    if (lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

}  // namespace Lumora

#endif
