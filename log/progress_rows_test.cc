/*
 * Drives ProgressRows through a captured log and compares what a terminal would show. The capture
 * is opened before the rows and outlives them, because the rows write to its stream and put the
 * log options back when their inner scope ends. Most tests read the text after that scope and
 * replay it through terminalScreen, so they name visible lines; one compares the raw escape
 * sequences. Where percentages or rates are expected, the clock is a variable the test controls.
 */
#include "log/progress_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/log_capture.h"
#include "log/logging.h"
#include "log/terminal_screen.h"
#include "sdk_base/thread_log.h"

namespace Lumora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ProgressRows, EachBoardHasItsRowAndLogLinesScrollAboveTheBlock) {
    ScopedLogCapture log(LogLevel::Info);
    std::chrono::steady_clock::time_point now{};
    {
        // The clock reads `now` by reference, so adding to it below moves the rows' time by an
        // exact amount.
        ProgressRows rows({"1-1.1", "1-1.2", "1-1.10"}, [&now] { return now; });
        const ProgressObserver first = rows.observer(0, "Flashing FPGA", 8192);
        const ProgressObserver second = rows.observer(1, "Flashing FPGA", 4096);
        first.advanced(0);
        {
            ThreadLog board("1-1.2: ");
            LUMORA_HAL_LOG(Warning) << "Bad flash";
        }
        now += 1s;
        first.advanced(4096);
        second.advanced(4096);  // within the redraw interval: drawn with the next one
        rows.finish(1, 0);
        rows.show(2, "FAILED: the board was unplugged or reset");
    }
    // The rows are gone by now, so this line lands below the ended block instead of scrolling
    // above it.
    LUMORA_LOG(Info) << "2 of 3 boards done";
    // 4096 of 8192 bytes after 1 s is 50% at 4.0 KiB/s, and the other 4096 bytes need 1 s more.
    EXPECT_THAT(terminalScreen(log.text()),
                ElementsAre("1-1.2: [HAL][WARNING] Bad flash ",
                            "1-1.1  Flashing FPGA  50%  4.0 KiB of 8.0 KiB  4.0 KiB/s  1 s left",
                            "1-1.2  Flashing FPGA: 4.0 KiB in 1.0 s, every sector verified",
                            "1-1.10  FAILED: the board was unplugged or reset", "2 of 3 boards done "));
}

// A station's block grows by a row when a board turns up at a new port.
TEST(ProgressRows, ARowAddedLaterJoinsTheFootOfTheBlock) {
    ScopedLogCapture log(LogLevel::Info);
    {
        ProgressRows rows({"2-1.1"});
        rows.show(0, "waiting for a board");
        EXPECT_EQ(rows.add("2-1.3"), 1u);
        rows.show(1, "HOLM: take it out: done");
        // The erase before this line has to cover the added row too, or a stale row would stay
        // above it.
        LUMORA_LOG(Info) << "a line";
    }
    EXPECT_THAT(terminalScreen(log.text()),
                ElementsAre("a line ", "2-1.1  waiting for a board", "2-1.3  HOLM: take it out: done"));
}

TEST(ProgressRows, EveryRowStaysNarrowerThanTheTerminal) {
    ScopedLogCapture log(LogLevel::Info);
    std::chrono::steady_clock::time_point now{};
    {
        ProgressRows rows({"1-1.1", "3-2.4.1.7"}, [&now] { return now; }, [] { return std::size_t{30}; });
        const ProgressObserver observer = rows.observer(0, "Flashing firmware", 16u << 20);
        now += 2s;
        observer.advanced(1u << 20);
        rows.show(1, "FAILED: another updater is using the board");
    }
    // 1 MiB of 16 is 6.25%, shown as 6%. Both rows end at 29 characters: progress drops its byte
    // counts whole, other text is cut mid-word.
    EXPECT_THAT(terminalScreen(log.text()),
                ElementsAre("1-1.1  Flashing firmware   6%", "3-2.4.1.7  FAILED: another up"));
}

TEST(ProgressRows, MakesRoomForALineWrittenOutsideTheLogAndGivesTheLogBack) {
    ScopedLogCapture log(LogLevel::Warning);
    std::ostream* const before = &getLogOptions().getStream();
    {
        const std::chrono::steady_clock::time_point now{};
        ProgressRows rows({"1-1"}, [now] { return now; });
        rows.observer(0, "Loading RAM", 100).advanced(40);
        rows.observer(0, "Loading RAM", 100).interrupted();
        // One draw, then one erase that climbs a single row. The clock stands still, so there is
        // no rate or time left to show.
        EXPECT_EQ(log.text(), "\r\033[K1-1  Loading RAM  40%  40 B of 100 B\n\033[1A\r\033[J");
    }
    EXPECT_EQ(&getLogOptions().getStream(), before);
    EXPECT_EQ(getLogOptions().getLevel(), LogLevel::Warning);
}

TEST(ProgressRows, BoardsOnTheirOwnThreadsLeaveOneWholeBlock) {
    ScopedLogCapture log(LogLevel::Info);
    {
        ProgressRows rows({"1-1.1", "1-1.2", "1-1.3", "1-1.4"});
        std::vector<std::thread> boards;
        for (std::size_t row = 0; row < 4; ++row) {
            boards.emplace_back([&rows, row] {
                ThreadLog board("1-1." + std::to_string(row + 1) + ": ");
                const ProgressObserver observer = rows.observer(row, "Verifying FPGA", 1000);
                for (std::uint64_t done = 0; done <= 1000; done += 10) {
                    observer.advanced(done);
                    // Steps of 10 meet this at 0, 250, 500, 750 and 1000: five log lines per
                    // board.
                    if (done % 250 == 0) {
                        LUMORA_LOG(Info) << "at" << done;
                    }
                }
                rows.show(row, "done");
            });
        }
        // Joined before `rows` is destroyed, since the threads hold a reference to it.
        for (std::thread& board : boards) {
            board.join();
        }
    }
    const auto screen = terminalScreen(log.text());
    ASSERT_EQ(screen.size(), 4u * 5 + 4);
    for (std::size_t row = 0; row < 4; ++row) {
        EXPECT_EQ(screen[20 + row], "1-1." + std::to_string(row + 1) + "  done");
    }
    for (std::size_t line = 0; line < 20; ++line) {
        EXPECT_THAT(screen[line], ::testing::MatchesRegex("1-1\\.[1-4]: at [0-9]+ "));
    }
}

}  // namespace
}  // namespace Lumora
