#include "testing/virtual_board/flash_timing.h"

#include <cstdio>

namespace virtual_board {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr size_t kPageSize = 256;
constexpr size_t kSpiBytesPerStep = 4096;
constexpr BoardDuration kSpiTimePerStep = microseconds(1100);

// Tenths of a millisecond, rounded to the nearest.
int64_t tenths(BoardDuration duration) { return (duration + microseconds(50)) / microseconds(100); }

std::string milliseconds_text(int64_t tenths) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%lld", static_cast<long long>(tenths / 10), static_cast<long long>(tenths % 10));
  return text;
}

}  // namespace

std::optional<FlashTiming> parse_flash_timing(std::string_view text) {
  if (text == "none") return FlashTiming::none;
  if (text == "typical") return FlashTiming::typical;
  if (text == "max") return FlashTiming::max;
  if (text == "varied") return FlashTiming::varied;
  return std::nullopt;
}

BoardDuration erase_busy_time(FlashTiming timing) {
  switch (timing) {
    case FlashTiming::none:
      return {};
    case FlashTiming::typical:
    case FlashTiming::varied:
      return milliseconds(150);
    case FlashTiming::max:
      return milliseconds(2000);
  }
  return {};
}

BoardDuration program_busy_time(FlashTiming timing, size_t bytes) {
  const auto pages = static_cast<int64_t>((bytes + kPageSize - 1) / kPageSize);
  switch (timing) {
    case FlashTiming::none:
      return {};
    case FlashTiming::typical:
    case FlashTiming::varied:
      return pages * microseconds(400);
    case FlashTiming::max:
      return pages * milliseconds(3);
  }
  return {};
}

BoardDuration spi_time(size_t bytes) {
  return kSpiTimePerStep * static_cast<int64_t>(bytes) / static_cast<int64_t>(kSpiBytesPerStep);
}

BoardDuration FlashBusyTimes::erase(FlashTiming timing) {
  if (timing != FlashTiming::varied) return erase_busy_time(timing);
  return drawn(erase_busy_time(FlashTiming::typical), erase_busy_time(FlashTiming::max));
}

// A chip programs one page per program command: the controller programs a
// sector page by page, and each page's busy time varies on its own.
BoardDuration FlashBusyTimes::program(FlashTiming timing, size_t bytes) {
  if (timing != FlashTiming::varied) return program_busy_time(timing, bytes);
  BoardDuration total{};
  for (size_t page = 0; page < bytes; page += kPageSize) {
    total += drawn(program_busy_time(FlashTiming::typical, kPageSize), program_busy_time(FlashTiming::max, kPageSize));
  }
  return total;
}

BoardDuration FlashBusyTimes::drawn(BoardDuration typical, BoardDuration max) {
  constexpr uint64_t kOneIn = 16;
  const BoardDuration top = next() % kOneIn == 0 ? max : 2 * typical;
  const auto span = static_cast<uint64_t>((top - typical).count());
  return typical + BoardDuration(static_cast<int64_t>(next() % (span + 1)));
}

// splitmix64: the same numbers from the same seed on every machine and library.
uint64_t FlashBusyTimes::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string format_board_time(const BoardTime& time) {
  // Each figure is rounded on its own; the total is the sum of the rounded figures, so that
  // a reader can add them up and find it.
  const int64_t total = tenths(time.busy) + tenths(time.spi) + tenths(time.transfers) + tenths(time.late);
  // Appended piece by piece: g++ 12 warns (-Wrestrict) on a literal put before a
  // string, which it inlines as an overlapping copy.
  std::string line = "board-time";
  for (int64_t figure : {total, tenths(time.busy), tenths(time.spi), tenths(time.transfers), tenths(time.late)}) {
    line += ' ';
    line += milliseconds_text(figure);
  }
  return line + "\n";
}

}  // namespace virtual_board
