#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virtual_board {

// The SPI flash at a real chip's speed, and the board's own account of where a run's time went.
// On a real board the time goes into the flash: a 64 KiB erase keeps it busy for about 150 ms
// (2 s at worst), programming a 256-byte page for about 0.4 ms (3 ms at worst), and every byte
// also crosses the controller's SPI bus (about 30 MHz, single I/O).

using BoardDuration = std::chrono::nanoseconds;

// none: the flash is ready at once (status busy only as BoardConfig::busy_polls says);
// typical, max: the datasheet's typical or worst busy times, in real time from the request;
// varied: a chip that does not repeat itself (FlashBusyTimes).
enum class FlashTiming { none, typical, max, varied };

// "none", "typical", "max" or "varied"; nothing for any other text.
std::optional<FlashTiming> parse_flash_timing(std::string_view text);

// How long the flash answers busy after erasing one 64 KiB erase sector (varied: as typical).
BoardDuration erase_busy_time(FlashTiming timing);
// How long it answers busy after programming `bytes`, one 256-byte page after the other
// (varied: as typical).
BoardDuration program_busy_time(FlashTiming timing, size_t bytes);

// The busy time of each erase and write of one board's chips, in order: the profile's own
// figures, except that varied draws each busy period between the typical time and twice it,
// and one in 16 between the typical time and the maximum, from a generator seeded with
// `seed`: the same run gets the same times. An erase is one busy period; a write is one per
// 256-byte page, back to back (a chip programs a page per program command).
class FlashBusyTimes {
 public:
  explicit FlashBusyTimes(uint64_t seed = 1) : state_(seed) {}
  BoardDuration erase(FlashTiming timing);
  BoardDuration program(FlashTiming timing, size_t bytes);

 private:
  BoardDuration drawn(BoardDuration typical, BoardDuration max);
  uint64_t next();

  uint64_t state_;
};
// Moving `bytes` between the controller and the flash: 1.1 ms per 4 KiB.
BoardDuration spi_time(size_t bytes);
// One control transfer through the host stack, as a typical SuperSpeed one takes.
inline constexpr BoardDuration control_transfer_time = std::chrono::microseconds(150);

// Where the board's time went in a run, independent of how fast the emulation runs.
struct BoardTime {
  BoardDuration busy{};       // the flash busy after each erase and write (its whole busy time)
  BoardDuration spi{};        // sector data over the SPI bus, both ways
  BoardDuration transfers{};  // control_transfer_time for every control transfer
  BoardDuration late{};       // from the end of each busy time to the status request that found the flash ready

  BoardDuration total() const { return busy + spi + transfers + late; }
};

// "board-time TOTAL_MS BUSY_MS SPI_MS TRANSFER_MS LATE_MS" and a newline, each figure in
// milliseconds with one decimal; TOTAL is the sum of the other four, e.g.
//   board-time 318.7 252.4 35.2 29.7 1.4
std::string format_board_time(const BoardTime& time);

}  // namespace virtual_board
