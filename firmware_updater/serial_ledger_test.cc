// The serial number ledger as stations use it: what a ledger says, what is
// refused before any board, and claims from several threads and processes at
// once, which must never get the same number.

#include "firmware_updater/serial_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_capture.h"

namespace {

using ::testing::ElementsAre;

struct ParseCase {
    const char* what;
    const char* text;
    const char* error;  // empty: parses
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> next = std::nullopt;
};

void PrintTo(const ParseCase& parse, std::ostream* out) { *out << parse.what; }

class LedgerText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LedgerText, SaysItsRangeAndNextNumberOrWhyNot) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_ledger(c.text);
    if (*c.error != '\0') {
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<LedgerContents>(parsed)) << std::get<std::string>(parsed);
    const auto& contents = std::get<LedgerContents>(parsed);
    EXPECT_EQ(contents.first, c.first);
    EXPECT_EQ(contents.last, c.last);
    EXPECT_EQ(next_number(contents), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Ledgers, LedgerText,
    ::testing::Values(
        ParseCase{"fresh", "range 0x1000 0x10ff\n", "", 0x1000, 0x10ff, 0x1000},
        ParseCase{"comments, blanks, digits as --usb-write-serial takes them",
                  "# line 3\n\n  range   1000\t0x10FF  \n# more\n", "", 0x1000, 0x10ff, 0x1000},
        ParseCase{"after claims and outcomes: the one after the highest claim",
                  "range 0x1000 0x10ff\nclaim 0000000000001000 2-1.1 2027-01-01T11:02:26Z\ndone 0000000000001000\n"
                  "claim 0000000000001001 2-1.2 2027-01-01T11:02:31Z\n",
                  "", 0x1000, 0x10ff, 0x1002},
        ParseCase{"a failed write's number is not handed out again",
                  "range 5 6\nclaim 5 2-1.1 T\nfailed 5\n", "", 5, 6, 6},
        ParseCase{"used up", "range 5 6\nclaim 5 2-1.1 T\nclaim 6 2-1.1 T\n", "", 5, 6, std::nullopt},
        ParseCase{"a range of one", "range 0 0\n", "", 0, 0, 0},
        ParseCase{"empty", "", "no \"range FIRST LAST\" line"},
        ParseCase{"no range first", "claim 5 2-1.1 T\n", "line 1: the first line must be \"range FIRST LAST\""},
        ParseCase{"range backwards", "range 6 5\n",
                  "line 1: the range must be two hexadecimal numbers of up to 16 digits, the first not above the last, "
                  "below ffffffffffffffff"},
        ParseCase{"range up to the erased value", "range 1 0xffffffffffffffff\n",
                  "line 1: the range must be two hexadecimal numbers of up to 16 digits, the first not above the last, "
                  "below ffffffffffffffff"},
        ParseCase{"range not hexadecimal", "range 1 12g\n",
                  "line 1: the range must be two hexadecimal numbers of up to 16 digits, the first not above the last, "
                  "below ffffffffffffffff"},
        ParseCase{"two ranges", "range 1 5\nrange 6 9\n",
                  "line 2: expected \"claim N PORT TIME\", \"done N\" or \"failed N\""},
        ParseCase{"claim outside the range", "range 1 5\nclaim 6 2-1.1 T\n", "line 2: the number 6 is not in the range"},
        ParseCase{"claims out of order", "range 1 9\nclaim 3 2-1.1 T\nclaim 3 2-1.2 T\n",
                  "line 3: the number 3 is claimed after a higher or equal one"},
        ParseCase{"outcome without claim", "range 1 9\nclaim 3 2-1.1 T\ndone 4\n",
                  "line 3: the number 4 has an outcome but no claim before it"},
        ParseCase{"a claim without its port", "range 1 9\nclaim 3 T\n",
                  "line 2: expected \"claim N PORT TIME\", \"done N\" or \"failed N\""},
        ParseCase{"cut inside a line", "range 1 9\nclaim 3 2-1.1", "line 2: the file ends inside a line"}));

class Ledger : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-ledger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/serials.txt";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write(const std::string& text) const { std::ofstream(path_) << text; }
    std::string text() const {
        std::ostringstream text;
        text << std::ifstream(path_).rdbuf();
        return text.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The Error lines of a refused open.
    std::vector<std::string> refusal() const {
        const Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);
        EXPECT_FALSE(SerialLedger::open(path_).has_value());
        return capture.lines();
    }

    std::string folder_;
    std::string path_;
};

TEST_F(Ledger, MissingMalformedUnwritableOrUsedUpIsRefusedWithOneLine) {
    EXPECT_THAT(refusal(), ElementsAre("Cannot read the serial number ledger " + path_ + ": No such file or directory"));
    write("range 1 5\nbogus\n");
    EXPECT_THAT(refusal(), ElementsAre("The serial number ledger " + path_ +
                                       " is malformed: line 2: expected \"claim N PORT TIME\", \"done N\" or \"failed N\""));
    write("range 0x10 0x11\nclaim 10 2-1.1 T\nclaim 11 2-1.1 T\n");
    EXPECT_THAT(refusal(), ElementsAre("The serial number ledger " + path_ +
                                       " is used up: every number of its range 0x0000000000000010 to "
                                       "0x0000000000000011 is claimed"));
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_THAT(refusal(), ElementsAre("Cannot open the serial number ledger " + path_ + ": Is a directory"));
}

TEST_F(Ledger, EachClaimIsALineOnDiskAndTheRangeEndsTheClaims) {
    write("# two numbers\nrange 0x4d2 0x4d3\n");
    const auto ledger = SerialLedger::open(path_);
    ASSERT_TRUE(ledger.has_value());
    const auto first = ledger->claim("2-1.1");
    EXPECT_EQ(first.result, SerialLedger::Claim::Result::claimed);
    EXPECT_EQ(first.number, 0x4d2u);
    EXPECT_TRUE(ledger->record_outcome(first.number, false));
    const auto second = ledger->claim("2-1.10");
    EXPECT_EQ(second.number, 0x4d3u);
    EXPECT_TRUE(ledger->record_outcome(second.number, true));
    const Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);
    EXPECT_EQ(ledger->claim("2-1.1").result, SerialLedger::Claim::Result::used_up);
    EXPECT_THAT(capture.lines(), ElementsAre("The serial number ledger " + path_ +
                                             " is used up: every number of its range 0x00000000000004d2 to "
                                             "0x00000000000004d3 is claimed"));
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
    EXPECT_THAT(lines(), ElementsAre("# two numbers", "range 0x4d2 0x4d3",
                                     ::testing::MatchesRegex("claim 00000000000004d2 2-1\\.1 " + time),
                                     "failed 00000000000004d2",
                                     ::testing::MatchesRegex("claim 00000000000004d3 2-1\\.10 " + time),
                                     "done 00000000000004d3"));
}

// Two processes of four threads each claim until the range is used up: every
// number is claimed once, and the ledger still parses.
TEST_F(Ledger, StationsClaimingAtOnceNeverGetTheSameNumber) {
    constexpr int numbers = 400;
    write("range 0x100 0x" + [] {
        std::ostringstream last;
        last << std::hex << 0x100 + numbers - 1;
        return last.str();
    }() + "\n");
    // Each process says how many numbers its threads claimed, and how it ended.
    // Both start once both are ready: a process that starts late would find the range used up.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const auto claim_all = [this](const std::string& port, int tell, int wait) {
        const Lumora::ScopedLogCapture used_up_line(Lumora::LogLevel::Trace);
        const auto ledger = SerialLedger::open(path_);
        char byte = 0;
        if (::write(tell, &byte, 1) != 1 || ::read(wait, &byte, 1) != 1) {
            return std::vector<std::string>{"no start"};
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&ledger, port, t] {
                while (ledger && ledger->claim(port + "." + std::to_string(t)).result ==
                                     SerialLedger::Claim::Result::claimed) {
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return used_up_line.lines();
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto lines = claim_all("2-1", ready[1], go[0]);
        ::_exit(lines.size() == 4 ? 0 : 1);
    }
    // Each thread ends at the line that says the range is used up.
    EXPECT_EQ(claim_all("2-2", go[1], ready[0]).size(), 4u);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    const auto parsed = parse_ledger(text());
    ASSERT_TRUE(std::holds_alternative<LedgerContents>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<LedgerContents>(parsed).claims, static_cast<unsigned long>(numbers));
    std::set<std::string> claimed;
    for (const std::string& line : lines()) {
        if (line.rfind("claim ", 0) == 0) {
            EXPECT_TRUE(claimed.insert(line.substr(6, 16)).second) << line;
        }
    }
    EXPECT_EQ(claimed.size(), static_cast<std::size_t>(numbers));
}

}  // namespace
