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
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

// Sized from the file and read in large pieces: flash images of several MiB are read for
// every run of a fault sweep.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  const bool sized = fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
  // One byte more than a regular file's size, so that its end shows as a read of 0.
  std::vector<uint8_t> bytes(sized ? static_cast<size_t>(status.st_size) + 1 : 64 * 1024);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n > 0) got += static_cast<size_t>(n);
  }
  bytes.resize(got);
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
