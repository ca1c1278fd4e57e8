#include "testing/virtual_board/board_files.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace virtual_board {

namespace {

constexpr size_t kRamBytesPerLine = 32;

std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string hex8(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return !file.fail();
}

bool write_file(const std::string& path, const std::string& text) {
  return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string format_ram(const BoardModel& board) {
  std::string text = "start " + (board.start_address() ? hex32(*board.start_address()) : std::string("-")) + "\n";
  std::optional<uint32_t> next;  // address that would continue the current line
  size_t on_line = 0;
  for (const auto& [address, byte] : board.ram()) {
    if (next != address || on_line == kRamBytesPerLine) {
      if (next) text += '\n';
      text += hex32(address) + " ";
      on_line = 0;
    }
    text += hex8(byte);
    ++on_line;
    next = address + 1;
  }
  if (next) text += '\n';
  return text;
}

}  // namespace virtual_board
