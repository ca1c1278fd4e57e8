/*
 * Checks how the threshold follows from LUMORA_LOG_LEVEL, what a default LogOptions holds, and
 * that options set for the process are read back.
 */
#include "sdk_base/log_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace Lumora {
namespace {

// The process-wide options read LUMORA_LOG_LEVEL once, so each case runs in a
// child process of its own.
struct EnvironmentCase {
    // Null stands for a variable that is not set at all.
    const char* value;
    LogLevel expected;
};

// GoogleTest calls this to print the parameter; the null case needs a text of its own, as a null
// char pointer must not be streamed.
void PrintTo(const EnvironmentCase& environmentCase, std::ostream* out) {
    *out << (environmentCase.value ? environmentCase.value : "(unset)");
}

class LogLevelFromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

// The child hands its threshold back as its exit status, so Warning is expected as 3.
TEST_P(LogLevelFromEnvironment, SetsTheThreshold) {
    EXPECT_EXIT(
        {
            if (GetParam().value == nullptr) {
                // The child inherits the environment of the test run, which may already hold a
                // value.
                unsetenv("LUMORA_LOG_LEVEL");
            } else {
                // The last argument, 1, replaces an inherited value.
                setenv("LUMORA_LOG_LEVEL", GetParam().value, 1);
            }
            std::exit(static_cast<int>(getLogOptions().getLevel()));
        },
        ::testing::ExitedWithCode(static_cast<int>(GetParam().expected)), "");
}

// The names in lower and mixed case cover the conversion to upper case; "verbose" matches no level
// and falls back to Info.
INSTANTIATE_TEST_SUITE_P(Values, LogLevelFromEnvironment,
                         ::testing::Values(EnvironmentCase{nullptr, LogLevel::Info},
                                           EnvironmentCase{"DEBUG", LogLevel::Debug},
                                           EnvironmentCase{"trace", LogLevel::Trace},
                                           EnvironmentCase{"Warning", LogLevel::Warning},
                                           EnvironmentCase{"ERROR", LogLevel::Error},
                                           EnvironmentCase{"verbose", LogLevel::Info},
                                           EnvironmentCase{"", LogLevel::Info}));

// Builds the object directly, so the environment has no say in its level.
TEST(LogOptions, DefaultsToStandardErrorWithoutPadding) {
    const LogOptions options;
    EXPECT_EQ(&options.getStream(), &std::cerr);
    EXPECT_FALSE(options.isLevelPrefixPadding());
    EXPECT_EQ(options.getLevel(), LogLevel::Info);
}

TEST(LogOptions, GetLogOptionsReturnsWhatWasSet) {
    const LogOptions saved = getLogOptions();
    LogOptions changed = saved;
    changed.setLevel(LogLevel::Error);
    changed.setLevelPrefixPadding(true);
    setLogOptions(changed);
    EXPECT_EQ(getLogOptions().getLevel(), LogLevel::Error);
    EXPECT_TRUE(getLogOptions().isLevelPrefixPadding());
    // The options belong to the whole process; without this, tests run later in it would start
    // from the Error threshold and padding.
    setLogOptions(saved);
}

}  // namespace
}  // namespace Lumora
