/*
 * Checks how each token of a prefix format is replaced, and which malformed or unusable tokens
 * stay as written. Most tests go through a helper that fixes the padding and function name, so a
 * case needs to give only what it varies. The date and time tests read the real clock and
 * therefore accept a pattern or neighbouring years, while failures are observed through captured
 * standard error.
 */
#include "log/prefix_format.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace Lumora::detail {
namespace {

// Padding is off here; tests that need it call substitutePrefixTokens themselves.
std::string substitute(const std::string& format, LogLevel level = LogLevel::Warning,
                       const std::filesystem::path& file = "/src/boards/utils/flash.cc", int line = 42) {
    return substitutePrefixTokens(level, false, format, file, line, "int main(int, char**)");
}

struct TokenCase {
    const char* format;
    const char* expected;
};

// Shows the format in quotes, so that an empty one is visible in a failure message.
void PrintTo(const TokenCase& tokenCase, std::ostream* out) { *out << '"' << tokenCase.format << '"'; }

class PrefixToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(PrefixToken, ReplacesTheFirstOccurrenceOnly) {
    EXPECT_EQ(substitute(GetParam().format), GetParam().expected);
}

// Token names are case-sensitive, a second occurrence stays, and a token without its closing
// bracket is plain text.
INSTANTIATE_TEST_SUITE_P(
    Tokens, PrefixToken,
    ::testing::Values(TokenCase{"", ""},
                      TokenCase{"[HAL][<LEVEL>] ", "[HAL][WARNING] "},
                      TokenCase{"<Level>|<Level>", "Warning|<Level>"},
                      TokenCase{"<LEVEL>/<Level>", "WARNING/Warning"},
                      TokenCase{"<FILE>:<LINE>", "flash.cc:42"},
                      TokenCase{"<FUNCTION>", "int main(int, char**)"},
                      TokenCase{"<DATETIME:%Y", "<DATETIME:%Y"},
                      TokenCase{"no tokens <LEVEL", "no tokens <LEVEL"}));

TEST(PrefixFormat, FileOfAPathEndingInASeparatorIsEmpty) {
    // A path that ends in a separator has an empty filename, so the token is replaced by nothing.
    EXPECT_EQ(substitute("[<FILE>]", LogLevel::Info, "/src/boards/"), "[]");
}

TEST(PrefixFormat, NegativeLineNumbersKeepTheirSign) {
    EXPECT_EQ(substitute("<LINE>", LogLevel::Info, "a.cc", -5), "-5");
}

TEST(PrefixFormat, PaddingAppliesToBothTables) {
    // Info has four letters and is padded with three blanks in either spelling.
    EXPECT_EQ(substitutePrefixTokens(LogLevel::Info, true, "<Level>|<LEVEL>|", "a.cc", 1, "f"),
              "Info   |INFO   |");
}

TEST(PrefixFormat, DateTimeTokenBecomesTheLocalTime) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string result = substitute("<DATETIME:%Y> <LEVEL>");
    // tm_year counts from 1900. The second year is accepted in case the year turns between the two
    // clock readings.
    EXPECT_TRUE(result == std::to_string(local.tm_year + 1900) + " WARNING" ||
                result == std::to_string(local.tm_year + 1901) + " WARNING")
        << result;
    EXPECT_TRUE(std::regex_match(substitute("<DATETIME:%H:%M:%S>"), std::regex(R"(\d\d:\d\d:\d\d)")));
}

TEST(PrefixFormat, DateTimeFormatYieldingNothingIsReportedAndLeftInPlace) {
    ::testing::internal::CaptureStderr();
    // An empty time format makes strftime return 0, the same value as for a result that is too
    // long, hence the same message.
    const std::string result = substitute("<DATETIME:>x");
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, "<DATETIME:>x");
    EXPECT_EQ(error,
              "Error when substituting token in log message, date time format yields a string that is "
              "wider than 1024 characters, token replacement ignored.\n");
}

TEST(PrefixFormat, DateTimeWiderThanTheBufferIsReportedAndLeftInPlace) {
    // The 1100 letters stand for themselves in strftime, so the result cannot fit in the 1024-byte
    // buffer.
    const std::string format = "<DATETIME:" + std::string(1100, 'x') + ">";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(substitute(format), format);
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

TEST(PrefixFormat, TemplateFormUsesItsLevel) {
    // The level comes from the template argument alone; no level is passed at run time.
    EXPECT_EQ(getLogPrefixFormatString<LogLevel::Trace>(false, "[HAL][<LEVEL>] ", "a.cc", 1, "f"),
              "[HAL][TRACE] ");
}

}  // namespace
}  // namespace Lumora::detail
