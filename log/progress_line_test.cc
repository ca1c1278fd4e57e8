/*
 * Checks the progress texts, the live line's behaviour over time, and the decision whether to show
 * one. Parameterised suites compare rendered strings and decisions with tables of exact results.
 * The ProgressLine tests write to a string stream under a clock moved by hand, so the expected
 * output holds every byte, escape sequences included, and no test sleeps. The last test swaps the
 * process's standard error for a pseudo-terminal and then a pipe, because the functions it checks
 * ask the descriptor itself.
 */
#include "log/progress_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "log/log_capture.h"

namespace Lumora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;
// What precedes each redraw; it must match the sequence in the implementation byte for byte.
const std::string erase = "\r\033[K";

// One call of renderProgress without a width limit, and the exact line it must give.
struct RenderCase {
    const char* phase;
    std::uint64_t done;
    std::uint64_t total;
    std::chrono::milliseconds elapsed;
    const char* expected;
};

// GoogleTest finds this overload by the argument's type and uses it to describe the case, instead
// of dumping the struct's bytes.
void PrintTo(const RenderCase& render, std::ostream* out) { *out << '"' << render.expected << '"'; }

class ProgressText : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ProgressText, ShowsPercentBytesRateAndTimeLeft) {
    const RenderCase& render = GetParam();
    EXPECT_EQ(renderProgress(render.phase, render.done, render.total, render.elapsed), render.expected);
}

// The cases cover each unit and both ways to have no rate. In the third, 5 MiB in 8.333 s leaves
// 12 MiB for 19.9992 s, which rounds up to 20; one millisecond more would give 21. In the fifth,
// 306688 bytes at 512 B/s take 599 s, shown as 9 min 59 s.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressText,
    ::testing::Values(
        RenderCase{"Flashing FPGA", 0, 16 * MiB, 0ms, "Flashing FPGA   0%  0 B of 16.0 MiB"},
        RenderCase{"Flashing FPGA", 4 * MiB, 16 * MiB, 4000ms,
                   "Flashing FPGA  25%  4.0 MiB of 16.0 MiB  1.0 MiB/s  12 s left"},
        RenderCase{"Verifying", 5 * MiB, 17 * MiB, 8333ms, "Verifying  29%  5.0 MiB of 17.0 MiB  614.4 KiB/s  20 s left"},
        // 7.2 s left shows as 8: the line never promises less than what is left.
        RenderCase{"Verifying", 10 * MiB, 12 * MiB, 36000ms,
                   "Verifying  83%  10.0 MiB of 12.0 MiB  284.4 KiB/s  8 s left"},
        RenderCase{"Loading RAM", 512, 300 * 1024, 1000ms,
                   "Loading RAM   0%  512 B of 300.0 KiB  512 B/s  9 min 59 s left"},
        RenderCase{"Reading", 1024, 16 * MiB, 1000ms, "Reading   0%  1.0 KiB of 16.0 MiB  1.0 KiB/s  4 h 33 min left"},
        RenderCase{"Reading", 16 * MiB, 16 * MiB, 2000ms, "Reading 100%  16.0 MiB of 16.0 MiB  8.0 MiB/s  0 s left"},
        RenderCase{"Reading", 0, 0, 0ms, "Reading 100%  0 B of 0 B"}));

// A width and the layout that must be chosen for it; the phase, total and speed are the same
// throughout.
struct FitCase {
    std::uint64_t done;
    std::size_t columns;
    const char* expected;
};

void PrintTo(const FitCase& fit, std::ostream* out) { *out << fit.columns << " columns: \"" << fit.expected << '"'; }

class ProgressFit : public ::testing::TestWithParam<FitCase> {};

// 16 MiB in all, 1 MiB a second.
TEST_P(ProgressFit, TheRateThenTheBytesThenTheTimeLeftGiveWayThenTheLineIsCut) {
    const FitCase& fit = GetParam();
    // One second per MiB keeps the rate at 1.0 MiB/s. With nothing done the elapsed time is 0,
    // which selects the layouts without a rate.
    const auto elapsed = std::chrono::seconds(fit.done / MiB);
    EXPECT_EQ(renderProgress("Flashing FPGA", fit.done, 16 * MiB, elapsed, fit.columns), fit.expected);
}

// The widths sit on either side of the limits. The full line has 61 characters, so it needs 62
// columns and gives way at 61; without the rate it has 50, so it fits at 51 but not at 50. At 12
// columns the phase itself is cut to 11 characters, and at 1 nothing remains.
INSTANTIATE_TEST_SUITE_P(
    Widths, ProgressFit,
    ::testing::Values(FitCase{4 * MiB, 0, "Flashing FPGA  25%  4.0 MiB of 16.0 MiB  1.0 MiB/s  12 s left"},
                      FitCase{4 * MiB, 62, "Flashing FPGA  25%  4.0 MiB of 16.0 MiB  1.0 MiB/s  12 s left"},
                      FitCase{4 * MiB, 61, "Flashing FPGA  25%  4.0 MiB of 16.0 MiB  12 s left"},
                      FitCase{4 * MiB, 51, "Flashing FPGA  25%  4.0 MiB of 16.0 MiB  12 s left"},
                      FitCase{4 * MiB, 50, "Flashing FPGA  25%  12 s left"},
                      FitCase{4 * MiB, 34, "Flashing FPGA  25%  12 s left"},
                      FitCase{4 * MiB, 29, "Flashing FPGA  25%"},
                      FitCase{0, 36, "Flashing FPGA   0%  0 B of 16.0 MiB"},
                      FitCase{0, 34, "Flashing FPGA   0%"},
                      FitCase{4 * MiB, 12, "Flashing FP"},
                      FitCase{4 * MiB, 1, ""}));

// Sweeps every width up to 100 over an unstarted, a barely started, a half-way and a complete
// transfer, so that both sets of layouts and the final cut are covered. It starts at 1 because 0
// means no limit.
TEST(ProgressFit, NeverReachesTheLastColumn) {
    for (std::size_t columns = 1; columns <= 100; ++columns) {
        for (const std::uint64_t done : {std::uint64_t{0}, std::uint64_t{512}, 7 * MiB, 16 * MiB}) {
            EXPECT_LT(renderProgress("Verifying firmware", done, 16 * MiB, 3s, columns).size(), columns)
                << columns << " columns, " << done << " bytes";
        }
    }
}

TEST(ProgressSummary, SaysSizeTimeAndWhatTheReadBackFound) {
    EXPECT_EQ(renderProgressSummary("Flashing FPGA", 16 * MiB, 13420ms, 0),
              "Flashing FPGA: 16.0 MiB in 13.4 s, every sector verified");
    EXPECT_EQ(renderProgressSummary("Flashing firmware", 300 * 1024, 900ms, 1),
              "Flashing firmware: 300.0 KiB in 0.9 s, 1 bad sector");
    EXPECT_EQ(renderProgressSummary("Verifying", 16 * MiB, 125s, 3), "Verifying: 16.0 MiB in 2 min 05 s, 3 bad sectors");
    // One decimal would round 59.96 s to "60.0 s"; the summary must move on to minutes instead.
    EXPECT_EQ(renderProgressSummary("Reading", 1 * MiB, 59960ms), "Reading: 1.0 MiB in 1 min 00 s");
}

// A clock that tests move by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function refers to this object, so the clock must outlive each ProgressLine
    // that uses it, and later changes to now are seen at once.
    ProgressClock function() {
        return [this] { return now; };
    }
};

// The inner scope ends the line's life before the output is compared, which shows that the
// destructor adds nothing after a summary.
TEST(ProgressLine, RedrawsAtMostTenTimesASecondThenEndsWithTheSummary) {
    ManualClock clock;
    std::ostringstream out;
    {
        ProgressLine line(out, "Reading", 1000, clock.function());
        // Draws happen at 0, 100 and 250 ms. The update at exactly 100 ms passes, since the
        // interval must be fully over and not exceeded; 150 and 340 ms come 50 and 90 ms after a
        // draw and are dropped, so the completed count never appears live.
        for (auto [at, done] : {std::pair{0ms, 0}, {50ms, 100}, {99ms, 200}, {100ms, 300}, {150ms, 400},
                                {250ms, 500}, {340ms, 1000}}) {
            clock.now = std::chrono::steady_clock::time_point(at);
            line.update(static_cast<std::uint64_t>(done));
        }
        clock.now = std::chrono::steady_clock::time_point(400ms);
        line.finish(0);
        // An update after the summary must not start a new live line.
        line.update(1000);
    }
    // At 100 ms, 300 bytes make 3000 B/s, shown as 2.9 KiB/s, and the remaining 700 need 0.23 s,
    // rounded up to 1 s.
    EXPECT_EQ(out.str(), erase + "Reading   0%  0 B of 1000 B" +
                             erase + "Reading  30%  300 B of 1000 B  2.9 KiB/s  1 s left" +
                             erase + "Reading  50%  500 B of 1000 B  2.0 KiB/s  1 s left" +
                             erase + "Reading: 1000 B in 0.4 s, every sector verified\n");
}

TEST(ProgressLine, AClearedLineIsDrawnAgainAtTheNextUpdate) {
    ManualClock clock;
    std::ostringstream out;
    ProgressLine line(out, "Reading", 100, clock.function());
    line.update(0);
    line.clear();
    out << "Warning\n";
    // Far less than the redraw interval, so the next draw shows that clear() lifts the limit.
    clock.now += 10ms;
    line.update(50);
    line.finish();
    EXPECT_EQ(out.str(), erase + "Reading   0%  0 B of 100 B" + erase + "Warning\n" + erase +
                             "Reading  50%  50 B of 100 B  4.9 KiB/s  1 s left" + erase + "Reading: 100 B in 0.0 s\n");
}

// The width function reads the local variable by reference, so changing it stands for resizing the
// window between two updates.
TEST(ProgressLine, TheRedrawAfterAResizeFitsTheNewWidth) {
    ManualClock clock;
    std::size_t columns = 80;
    std::ostringstream out;
    ProgressLine line(out, "Reading", 16 * MiB, clock.function(), [&columns] { return columns; });
    clock.now += 1s;
    line.update(4 * MiB);
    // Leaves room for 33 characters. With bytes and time left the line would need 43, so only the
    // time left stays beside the percentage.
    columns = 34;
    clock.now += 1s;
    line.update(8 * MiB);
    EXPECT_EQ(out.str(), erase + "Reading  25%  4.0 MiB of 16.0 MiB  4.0 MiB/s  3 s left" + erase +
                             "Reading  50%  2 s left");
}

// The temporary is destroyed at the end of its statement with the line still shown, and its
// destructor supplies the closing newline.
TEST(ProgressLine, AnUnfinishedLineStaysOnScreenEnded) {
    ManualClock clock;
    std::ostringstream out;
    { ProgressLine(out, "Reading", 100, clock.function()).update(0); }
    EXPECT_EQ(out.str(), erase + "Reading   0%  0 B of 100 B\n");
}

TEST(ProgressLine, WithoutAnUpdateOnlyTheSummaryIsWritten) {
    ManualClock clock;
    std::ostringstream out;
    { ProgressLine(out, "Reading", 100, clock.function()).finish(2); }
    // No erase sequence comes first, because no live line was on screen to be replaced.
    EXPECT_EQ(out.str(), "Reading: 100 B in 0.0 s, 2 bad sectors\n");
    std::ostringstream silent;
    { ProgressLine line(silent, "Reading", 100, clock.function()); }
    // Neither construction nor destruction may write anything on its own.
    EXPECT_EQ(silent.str(), "");
}

struct DecisionCase {
    bool terminal;
    const char* term;
    LogLevel threshold;
    bool noProgress;
    bool shown;
};

// Spells out the conditions for a failure message; an unset TERM is a null pointer, which must not
// be streamed as a string.
void PrintTo(const DecisionCase& decision, std::ostream* out) {
    *out << (decision.terminal ? "terminal" : "pipe") << ", TERM " << (decision.term ? decision.term : "unset")
         << ", threshold " << static_cast<int>(decision.threshold)
         << (decision.noProgress ? ", --no-progress" : "");
}

class ProgressDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ProgressDecision, OnlyARedrawingTerminalAtInfoWithoutNoProgress) {
    const DecisionCase& decision = GetParam();
    EXPECT_EQ(showProgressLine(decision.terminal, decision.term, decision.threshold, decision.noProgress),
              decision.shown);
}

// The first two cases satisfy every condition, and each of the others breaks just one, so a
// failure points at the condition concerned.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressDecision,
                         ::testing::Values(DecisionCase{true, "xterm-256color", LogLevel::Info, false, true},
                                           DecisionCase{true, "linux", LogLevel::Info, false, true},
                                           DecisionCase{false, "xterm-256color", LogLevel::Info, false, false},
                                           DecisionCase{true, "dumb", LogLevel::Info, false, false},
                                           DecisionCase{true, nullptr, LogLevel::Info, false, false},
                                           DecisionCase{true, "", LogLevel::Info, false, false},
                                           DecisionCase{true, "xterm-256color", LogLevel::Info, true, false},
                                           DecisionCase{true, "xterm-256color", LogLevel::Debug, false, false},
                                           DecisionCase{true, "xterm-256color", LogLevel::Trace, false, false},
                                           DecisionCase{true, "xterm-256color", LogLevel::Warning, false, false},
                                           DecisionCase{true, "xterm-256color", LogLevel::Error, false, false}));

// Puts `fd` in place of standard error while alive.
class StandardErrorReplaced {
public:
    // Keeps a duplicate of the real standard error before covering it. The descriptor passed in
    // stays the caller's to close.
    explicit StandardErrorReplaced(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    // Puts the duplicate back before closing it, since afterwards there would be nothing to
    // restore from.
    ~StandardErrorReplaced() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(LogGoesToTerminal, OnlyWhenTheLogStreamIsStandardErrorAndThatIsATerminal) {
    // A pseudo-terminal makes the result independent of where the tests run; O_NOCTTY keeps it
    // from becoming the process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    winsize size{};
    // A width unlikely to be a default, so that reading 34 back shows it came from this terminal.
    size.ws_row = 24;
    size.ws_col = 34;
    ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
    {
        StandardErrorReplaced replaced(terminal);
        EXPECT_TRUE(logGoesToTerminal());
        EXPECT_EQ(standardErrorColumns(), 34u);
        // Standard error is still the terminal here; the changed log stream alone must turn the
        // answer to false.
        ScopedLogCapture capture;  // the log written elsewhere
        EXPECT_FALSE(logGoesToTerminal());
    }
    {
        // A pipe has no window size, so the ioctl fails and the width is reported as unknown.
        StandardErrorReplaced replaced(pipe_ends[1]);
        EXPECT_FALSE(logGoesToTerminal());
        EXPECT_EQ(standardErrorColumns(), 0u);
    }
    for (int fd : {terminal, master, pipe_ends[0], pipe_ends[1]}) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace Lumora
