#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/virtual_board/board_model.h"

namespace virtual_board {

// Whole file contents, or nothing when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path);

// The file's contents handed to `take` piece by piece, in order, without holding the
// whole file: a runner loads megabytes of flash contents for every run of a sweep.
// False when it cannot be read (`take` may have had some pieces by then).
bool read_file_in_pieces(const std::string& path, const std::function<void(std::span<const uint8_t>)>& take);

// Replaces the file with `bytes`, or with `pieces` one after the other; false when it
// cannot be written.
bool write_file(const std::string& path, std::span<const uint8_t> bytes);
bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces);
bool write_file(const std::string& path, const std::string& text);

// The RAM text form of the runner's --ram-out:
//   start XXXXXXXX            entry address of the start request, or "start -"
//   AAAAAAAA HEXBYTES         written RAM, runs of at most 32 contiguous bytes, rising address
std::string format_ram(const BoardModel& board);

}  // namespace virtual_board
