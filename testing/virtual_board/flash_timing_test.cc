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

// A varied chip: each busy time between the typical one and twice it, now and
// then up to the maximum, and the same sequence again from the same seed.
TEST(FlashTiming, VariedBusyTimesRepeatFromTheirSeed) {
  EXPECT_EQ(parse_flash_timing("varied"), FlashTiming::varied);
  FlashBusyTimes first(7);
  FlashBusyTimes again(7);
  FlashBusyTimes other(8);
  int beyond_twice = 0;
  bool other_differs = false;
  for (int i = 0; i < 1000; ++i) {
    const BoardDuration erase = first.erase(FlashTiming::varied);
    const BoardDuration program = first.program(FlashTiming::varied, 4096);
    ASSERT_EQ(again.erase(FlashTiming::varied), erase);
    ASSERT_EQ(again.program(FlashTiming::varied, 4096), program);
    other_differs = other_differs || other.erase(FlashTiming::varied) != erase;
    other.program(FlashTiming::varied, 4096);
    ASSERT_GE(erase, 150ms);
    ASSERT_LE(erase, 2000ms);
    ASSERT_GE(program, 6400us);
    ASSERT_LE(program, 48ms);
    beyond_twice += (erase > 300ms) + (program > 12800us);
  }
  EXPECT_TRUE(other_differs);
  // One draw in 16 reaches for the maximum, and most of those go beyond twice the typical time.
  EXPECT_GT(beyond_twice, 60);
  EXPECT_LT(beyond_twice, 200);
  FlashBusyTimes fixed;
  EXPECT_EQ(fixed.erase(FlashTiming::typical), 150ms);
  EXPECT_EQ(fixed.program(FlashTiming::max, 256), 3ms);
}

TEST(FlashTiming, BoardTimeLineInTenthsOfAMillisecondWithTheirSum) {
  const BoardTime time{.busy = 252400us, .spi = 35200us, .transfers = 29850us, .late = 1440us};
  EXPECT_EQ(format_board_time(time), "board-time 318.9 252.4 35.2 29.9 1.4\n");
  EXPECT_EQ(format_board_time(BoardTime{}), "board-time 0.0 0.0 0.0 0.0 0.0\n");
}

}  // namespace
}  // namespace virtual_board
