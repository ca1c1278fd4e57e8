/*
 * Reads and writes whole files through POSIX descriptors and renders the board's written RAM as
 * text. read_file gathers what read_file_in_pieces hands it, and the write_file overloads for
 * bytes and text both end in the one that takes a list of pieces. A system call that fails ends in
 * false or nullopt. A failed write can leave the file truncated or partly written, because it is
 * opened with O_TRUNC and written in place.
 */
#include "testing/virtual_board/board_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace virtual_board {

namespace {

constexpr size_t kRamBytesPerLine = 32;
constexpr size_t kPieceSize = 64 * 1024;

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

// A file descriptor, closed on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A failed open and a finished close_now both leave -1 here, so no descriptor is closed twice.
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, for the error that close itself can report.
  bool close_now() { return close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    // A signal arrived before any byte was written; the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool read_file_in_pieces(const std::string& path, const std::function<void(std::span<const uint8_t>)>& take) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  std::vector<uint8_t> piece(kPieceSize);
  for (;;) {
    const ssize_t n = read(file.get(), piece.data(), piece.size());
    if (n == 0) return true;
    // EINTR passes both this test and the next, and the loop reads again.
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) take(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
  }
}

// Sized from the file: flash images of 16 MiB are read whole after a run.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  struct stat status {};
  // Only a saving of reallocations: if stat fails, the read below still decides the result.
  if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(status.st_size));
  const bool read = read_file_in_pieces(path, [&](std::span<const uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
  if (!read) return std::nullopt;
  return bytes;
}

bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  for (std::span<const uint8_t> piece : pieces) {
    if (!write_all(file.get(), piece)) return false;
  }
  return file.close_now();
}

bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  return write_file(path, std::span<const std::span<const uint8_t>>(&bytes, 1));
}

bool write_file(const std::string& path, const std::string& text) {
  return write_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string format_ram(const BoardModel& board) {
  std::string text = "start " + (board.start_address() ? hex32(*board.start_address()) : std::string("-")) + "\n";
  std::optional<uint32_t> next;  // address that would continue the current line
  size_t on_line = 0;
  for (const auto& [address, byte] : board.ram()) {
    // An empty `next` differs from any address, so the first byte opens a line too. Bytes at 0x10,
    // 0x11 and 0x20 give two lines, starting at 00000010 and 00000020.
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
