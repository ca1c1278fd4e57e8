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
  // Erases: one draw in 16 reaches for the maximum, and most of those go beyond twice the
  // typical time. A write, the sum of its pages, goes there only with a few slow pages.
  EXPECT_GT(beyond_twice, 60);
  EXPECT_LT(beyond_twice, 200);
  FlashBusyTimes fixed;
  EXPECT_EQ(fixed.erase(FlashTiming::typical), 150ms);
  EXPECT_EQ(fixed.program(FlashTiming::max, 256), 3ms);
}

// A write of a sector is one program command per 256-byte page, each page's busy time
// drawn on its own: the sector's is their sum, in the generator's order.
TEST(FlashTiming, VariedWriteIsItsPagesOneAfterTheOther) {
  FlashBusyTimes sector(3);
  FlashBusyTimes pages(3);
  int slow_pages = 0;
  for (int i = 0; i < 100; ++i) {
    BoardDuration sum{};
    for (int page = 0; page < 16; ++page) {
      const BoardDuration one = pages.program(FlashTiming::varied, 256);
      ASSERT_GE(one, 400us);
      ASSERT_LE(one, 3ms);
      slow_pages += one > 800us;
      sum += one;
    }
    ASSERT_EQ(sector.program(FlashTiming::varied, 4096), sum);
  }
  EXPECT_EQ(FlashBusyTimes(3).program(FlashTiming::varied, 257), FlashBusyTimes(3).program(FlashTiming::varied, 512))
      << "a page begun is a page programmed";
  // One page in 16 reaches for the maximum, most of those beyond twice the typical time.
  EXPECT_GT(slow_pages, 50);
  EXPECT_LT(slow_pages, 150);
}

TEST(FlashTiming, BoardTimeLineInTenthsOfAMillisecondWithTheirSum) {
  const BoardTime time{.busy = 252400us, .spi = 35200us, .transfers = 29850us, .late = 1440us};
  EXPECT_EQ(format_board_time(time), "board-time 318.9 252.4 35.2 29.9 1.4\n");
  EXPECT_EQ(format_board_time(BoardTime{}), "board-time 0.0 0.0 0.0 0.0 0.0\n");
}

}  // namespace
}  // namespace virtual_board
