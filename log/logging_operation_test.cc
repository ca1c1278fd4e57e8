/*
 * Checks the exact text of log statements: separators, manipulators, prefixes, thresholds, moves
 * and threads. Each test opens a capture at a chosen threshold, runs statements as temporaries
 * that print at their semicolon, then compares the captured text. Blanks at the end of expected
 * lines are deliberate, since the separator follows the last item too.
 */
#include "log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_capture.h"
#include "sdk_base/thread_log.h"

namespace Lumora {
namespace {

using ::testing::ElementsAre;

TEST(LoggingOperation, EachItemIsFollowedByOneBlankThenTheLineEnds) {
    ScopedLogCapture capture(LogLevel::Info);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << "a" << 12 << "b";
    EXPECT_EQ(capture.text(), "a 12 b \n");
}

TEST(LoggingOperation, ManipulatorsWriteNothingAndAddNoBlank) {
    ScopedLogCapture capture(LogLevel::Info);
    // The width of 5 applies to the next item alone: 255 in hex is ff, filled to 000ff. After
    // std::dec, 10 prints in decimal with no fill.
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f")
        << std::setfill('0') << std::hex << std::setw(5) << 255 << std::dec << 10;
    EXPECT_EQ(capture.text(), "000ff 10 \n");
}

TEST(LoggingOperation, FormatStateDoesNotLeakIntoTheNextStatement) {
    ScopedLogCapture capture(LogLevel::Info);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << std::setfill('0') << std::hex << 255;
    // Each statement has a stream of its own, so the fill and base set above are gone: 255 is
    // decimal again and padded with a blank to four places.
    makeLogStatement<LogLevel::Info>("a.cc", 2, "f") << std::setw(4) << 255;
    EXPECT_THAT(capture.lines(), ElementsAre("ff ", " 255 "));
}

TEST(LoggingOperation, NoSeparatorJoinsItemsAndEndsTheLineRightAfterTheLastOne) {
    ScopedLogCapture capture(LogLevel::Info);
    // Inserted first, it also removes the blank before the newline.
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << noSeparator << "0x" << std::hex << 255;
    EXPECT_EQ(capture.text(), "0xff\n");
}

TEST(LoggingOperation, NoSeparatorTakesEffectOnlyFromWhereItIsInserted) {
    ScopedLogCapture capture(LogLevel::Info);
    // "Found" keeps its blank because it was written before the separator was turned off.
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << "Found" << noSeparator << "x" << 1;
    EXPECT_EQ(capture.text(), "Found x1\n");
}

TEST(LoggingOperation, EndlInsideAStatementGivesTwoLinesWithoutAnExtraBlank) {
    ScopedLogCapture capture(LogLevel::Info);
    // The blank after "one" comes before the newline, and std::endl adds none of its own, so "two"
    // starts its line cleanly.
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << "one" << std::endl << "two";
    EXPECT_EQ(capture.text(), "one \ntwo \n");
}

TEST(LoggingOperation, HardwareLayerStatementsBeginWithTheUpperCaseLevel) {
    ScopedLogCapture capture(LogLevel::Trace);
    makeHalLogStatement<LogLevel::Error>("boards/utils/x.cc", 1, "f") << "Bad";
    makeHalLogStatement<LogLevel::Trace>("boards/utils/x.cc", 1, "f") << "Read sector" << 3;
    makeLogStatement<LogLevel::Warning>("a.cc", 1, "f") << "plain";
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Bad ", "[HAL][TRACE] Read sector 3 ", "plain "));
}

TEST(LoggingOperation, PaddedLevelNamesLineUp) {
    ScopedLogCapture capture(LogLevel::Info, /*padding=*/true);
    // Names are padded to the seven letters of WARNING, so INFO gets three blanks inside the
    // brackets.
    makeHalLogStatement<LogLevel::Info>("x.cc", 1, "f") << "i";
    makeHalLogStatement<LogLevel::Warning>("x.cc", 1, "f") << "w";
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO   ] i ", "[HAL][WARNING] w "));
}

// One threshold and whether a Warning statement gets through it.
struct ThresholdCase {
    LogLevel threshold;
    bool prints;
};

// GoogleTest calls this to describe a failing case by its threshold.
void PrintTo(const ThresholdCase& thresholdCase, std::ostream* out) {
    *out << "threshold " << static_cast<int>(thresholdCase.threshold);
}

class LoggingThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoggingThreshold, AWarningPrintsOnlyWhenTheThresholdIsAtMostWarning) {
    ScopedLogCapture capture(GetParam().threshold);
    // The std::endl in the middle must not let a disabled statement write a newline or flush part
    // of its text.
    makeHalLogStatement<LogLevel::Warning>("x.cc", 1, "f") << "w" << std::endl << "x";
    EXPECT_EQ(capture.text(), GetParam().prints ? "[HAL][WARNING] w \nx \n" : "");
}

// Warning against Warning is the boundary: an equal threshold still prints.
INSTANTIATE_TEST_SUITE_P(Levels, LoggingThreshold,
                         ::testing::Values(ThresholdCase{LogLevel::Debug, true},
                                           ThresholdCase{LogLevel::Info, true},
                                           ThresholdCase{LogLevel::Warning, true},
                                           ThresholdCase{LogLevel::Error, false}));

TEST(LoggingOperation, ADisabledStatementStillHonoursNoSeparatorAndWritesNothing) {
    ScopedLogCapture capture(LogLevel::Error);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << noSeparator << "x" << std::endl;
    EXPECT_EQ(capture.text(), "");
}

TEST(LoggingOperation, AMovedStatementFedInALoopEndsOnce) {
    ScopedLogCapture capture(LogLevel::Trace);
    {
        auto statement = makeHalLogStatement<LogLevel::Trace>("x.cc", 1, "f");
        statement << noSeparator;
        // The separator setting moves along, so the loop below prints only the blanks it inserts
        // itself.
        auto moved = std::move(statement);
        for (int i = 0; i < 3; ++i) {
            moved << i << " ";
        }
        // The moved-from statement has no stream, so this text is dropped. Both objects are
        // destroyed at the closing brace, yet only one newline appears.
        statement << "lost";
    }
    EXPECT_EQ(capture.text(), "[HAL][TRACE] 0 1 2 \n");
}

TEST(LoggingOperation, TheMacrosStartStatementsOfTheirForm) {
    ScopedLogCapture capture(LogLevel::Info);
    LUMORA_LOG(Info) << "plain";
    LUMORA_HAL_LOG(Info) << "hal";
    EXPECT_THAT(capture.lines(), ElementsAre("plain ", "[HAL][INFO] hal "));
}

// Several boards at once: each line whole, with its own thread's board first.
TEST(LoggingOperation, EachThreadsLinesCarryItsPrefixAndNeverMix) {
    ScopedLogCapture capture(LogLevel::Info);
    const std::vector<std::string> ports = {"1-1.1", "1-1.2", "1-1.3", "1-1.4"};
    std::vector<std::thread> threads;
    for (const std::string& port : ports) {
        // Copies port into the thread, so the thread does not depend on the loop variable.
        threads.emplace_back([port] {
            // Made inside the thread, since the prefix belongs to the thread that creates it.
            ThreadLog board(port + ": ");
            for (int sector = 0; sector < 200; ++sector) {
                makeHalLogStatement<LogLevel::Info>("a.cc", 1, "f") << "Write sector" << sector << "of" << port;
            }
        });
    }
    // Printed while the workers may be running; this thread has set no prefix, so the line must
    // come out bare.
    makeLogStatement<LogLevel::Info>("a.cc", 2, "f") << "Detected 5 USB devices";
    for (std::thread& thread : threads) {
        // All writers must be done before the captured text is read.
        thread.join();
    }
    std::map<std::string, int> next_sector;
    for (const std::string& line : capture.lines()) {
        if (line == "Detected 5 USB devices ") {
            continue;
        }
        const std::string port = line.substr(0, line.find(':'));
        // next_sector starts at 0 for a new port, so each port's sectors must come in order from
        // 0. Lines of different ports may interleave freely, but each must be whole.
        ASSERT_EQ(line, port + ": [HAL][INFO] Write sector " + std::to_string(next_sector[port]) + " of " + port + " ");
        ++next_sector[port];
    }
    for (const std::string& port : ports) {
        // Catches lines lost at the end, which the order check above cannot see.
        EXPECT_EQ(next_sector[port], 200) << port;
    }
}

TEST(LoggingOperation, AThreadKeepsItsFirstShownErrorMessageWithoutPrefixes) {
    ScopedLogCapture capture(LogLevel::Error);
    ThreadLog board("1-1.3: ");
    // Below the threshold and not an Error, so it is neither printed nor kept.
    makeLogStatement<LogLevel::Warning>("a.cc", 1, "f") << "Cannot fetch system ID";
    makeHalLogStatement<LogLevel::Error>("a.cc", 2, "f") << "Error read :" << "LIBUSB_ERROR_PIPE";
    // Printed, but the error before it stays the first.
    makeLogStatement<LogLevel::Error>("a.cc", 3, "f") << "Error while flashing";
    // The kept text has neither prefix nor the separator that ends the printed line.
    EXPECT_EQ(board.firstError(), "Error read : LIBUSB_ERROR_PIPE");
    EXPECT_THAT(capture.lines(),
                ElementsAre("1-1.3: [HAL][ERROR] Error read : LIBUSB_ERROR_PIPE ", "1-1.3: Error while flashing "));
}

}  // namespace
}  // namespace Lumora
