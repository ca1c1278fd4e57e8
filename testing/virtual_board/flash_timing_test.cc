#include "testing/virtual_board/flash_timing.h"

#include <gtest/gtest.h>

namespace virtual_board {
namespace {

using namespace std::chrono_literals;

TEST(FlashTiming, DatasheetBusyTimesAndTheSpiBus) {
  EXPECT_EQ(parse_flash_timing("typical"), FlashTiming::typical);
  EXPECT_EQ(parse_flash_timing("max"), FlashTiming::max);
  EXPECT_EQ(parse_flash_timing("none"), FlashTiming::none);
  EXPECT_EQ(parse_flash_timing("fast"), std::nullopt);

  EXPECT_EQ(erase_busy_time(FlashTiming::none), 0ms);
  EXPECT_EQ(erase_busy_time(FlashTiming::typical), 150ms);
  EXPECT_EQ(erase_busy_time(FlashTiming::max), 2000ms);
  EXPECT_EQ(program_busy_time(FlashTiming::none, 4096), 0ms);
  EXPECT_EQ(program_busy_time(FlashTiming::typical, 256), 400us);
  EXPECT_EQ(program_busy_time(FlashTiming::typical, 4096), 6400us);
  EXPECT_EQ(program_busy_time(FlashTiming::typical, 257), 800us) << "a page begun is a page programmed";
  EXPECT_EQ(program_busy_time(FlashTiming::max, 4096), 48ms);
  EXPECT_EQ(spi_time(4096), 1100us);
  EXPECT_EQ(spi_time(256), 68750ns);
}

TEST(FlashTiming, BoardTimeLineInTenthsOfAMillisecondWithTheirSum) {
  const BoardTime time{.busy = 252400us, .spi = 35200us, .transfers = 29850us, .late = 1440us};
  EXPECT_EQ(format_board_time(time), "board-time 318.9 252.4 35.2 29.9 1.4\n");
  EXPECT_EQ(format_board_time(BoardTime{}), "board-time 0.0 0.0 0.0 0.0 0.0\n");
}

}  // namespace
}  // namespace virtual_board
