#ifndef LUMORA_BOARDS_UTILS_NUMBER_FILE_H
#define LUMORA_BOARDS_UTILS_NUMBER_FILE_H

// The number files of the flash map: two header lines, then one decimal
// number a line.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// A decimal number at the start of the line (leading blanks and a sign
// allowed, anything after the digits ignored) that fits in 64 bits.
std::optional<std::int64_t> parse_number_line(const std::string& line);

// Appends each number of `lines`, from the third line on, to `data` as a
// 32-bit little-endian word (its low 32 bits). Lines without a number are
// skipped. Returns how many numbers were appended.
long append_number_lines(std::istream& lines, std::vector<unsigned char>& data);

#endif
