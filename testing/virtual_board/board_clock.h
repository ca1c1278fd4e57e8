#pragma once

#include <atomic>
#include <cstdint>

#include "testing/virtual_board/flash_timing.h"

namespace virtual_board {

// Time for in-process tests: it stands still until told to move, and each transfer of a board
// that uses it (BoardConfig::clock) moves it by control_transfer_time. Timed tests are then
// exact, and take no longer than their transfers. Any thread may read and move it.
class ManualClock {
 public:
  BoardDuration now() const { return BoardDuration(nanoseconds_.load()); }
  void advance(BoardDuration by) { nanoseconds_.fetch_add(by.count()); }

 private:
  std::atomic<int64_t> nanoseconds_{0};
};

}  // namespace virtual_board
