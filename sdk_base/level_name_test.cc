/*
 * Checks getLevelName with and without padding, on a table of its own so that the expected width
 * does not depend on the real ones.
 */
#include "sdk_base/level_name.h"

#include <gtest/gtest.h>

namespace Lumora::detail {
namespace {

const std::map<LogLevel, std::string> names = {
    {LogLevel::Info, "INFO"}, {LogLevel::Warning, "WARNING"}, {LogLevel::Error, "ERROR"}};

TEST(LevelName, UnpaddedIsTheNameItself) {
    EXPECT_EQ(getLevelName(LogLevel::Info, names, false), "INFO");
}

TEST(LevelName, PaddedToTheLongestNameOfTheTable) {
    // Four letters and three blanks make the seven of WARNING.
    EXPECT_EQ(getLevelName(LogLevel::Info, names, true), "INFO   ");
    EXPECT_EQ(getLevelName(LogLevel::Warning, names, true), "WARNING");
}

}  // namespace
}  // namespace Lumora::detail
