#include "log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <sstream>

#include "log/log_capture.h"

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
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f")
        << std::setfill('0') << std::hex << std::setw(5) << 255 << std::dec << 10;
    EXPECT_EQ(capture.text(), "000ff 10 \n");
}

TEST(LoggingOperation, FormatStateDoesNotLeakIntoTheNextStatement) {
    ScopedLogCapture capture(LogLevel::Info);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << std::setfill('0') << std::hex << 255;
    makeLogStatement<LogLevel::Info>("a.cc", 2, "f") << std::setw(4) << 255;
    EXPECT_THAT(capture.lines(), ElementsAre("ff ", " 255 "));
}

TEST(LoggingOperation, NoSeparatorJoinsItemsAndEndsTheLineRightAfterTheLastOne) {
    ScopedLogCapture capture(LogLevel::Info);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << noSeparator << "0x" << std::hex << 255;
    EXPECT_EQ(capture.text(), "0xff\n");
}

TEST(LoggingOperation, NoSeparatorTakesEffectOnlyFromWhereItIsInserted) {
    ScopedLogCapture capture(LogLevel::Info);
    makeLogStatement<LogLevel::Info>("a.cc", 1, "f") << "Found" << noSeparator << "x" << 1;
    EXPECT_EQ(capture.text(), "Found x1\n");
}

TEST(LoggingOperation, EndlInsideAStatementGivesTwoLinesWithoutAnExtraBlank) {
    ScopedLogCapture capture(LogLevel::Info);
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
    makeHalLogStatement<LogLevel::Info>("x.cc", 1, "f") << "i";
    makeHalLogStatement<LogLevel::Warning>("x.cc", 1, "f") << "w";
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO   ] i ", "[HAL][WARNING] w "));
}

struct ThresholdCase {
    LogLevel threshold;
    bool prints;
};

void PrintTo(const ThresholdCase& thresholdCase, std::ostream* out) {
    *out << "threshold " << static_cast<int>(thresholdCase.threshold);
}

class LoggingThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoggingThreshold, AWarningPrintsOnlyWhenTheThresholdIsAtMostWarning) {
    ScopedLogCapture capture(GetParam().threshold);
    makeHalLogStatement<LogLevel::Warning>("x.cc", 1, "f") << "w" << std::endl << "x";
    EXPECT_EQ(capture.text(), GetParam().prints ? "[HAL][WARNING] w \nx \n" : "");
}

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
        auto moved = std::move(statement);
        for (int i = 0; i < 3; ++i) {
            moved << i << " ";
        }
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

}  // namespace
}  // namespace Lumora
