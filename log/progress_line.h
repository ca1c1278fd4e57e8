#ifndef LUMORA_LOG_PROGRESS_LINE_H
#define LUMORA_LOG_PROGRESS_LINE_H

// One live line for a long transfer on a terminal, in place of a log line per
// sector, then one summary line:
//   Flashing FPGA  42%  6.7 MiB of 16.0 MiB  1.2 MiB/s  8 s left
//   Flashing FPGA: 16.0 MiB in 13.4 s, every sector verified

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "sdk_base/log_level.h"

namespace Lumora {

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The width of the terminal the line is drawn on, asked at each redraw so that
// a resized window gets a line that fits; 0 when unknown.
using TerminalColumns = std::function<std::size_t()>;

// The live line is for a person watching: only on a terminal that can redraw
// a line (`term`, the value of TERM, names one other than "dumb"; null when
// TERM is unset), only when the threshold shows Info lines but hides the
// Trace ones (a verbose run keeps every line), and not when the operator
// asked for plain lines.
bool showProgressLine(bool logGoesToTerminal, const char* term, LogLevel threshold, bool noProgress);

// True when the process-wide log stream is standard error and that is a
// terminal.
bool logGoesToTerminal();

// The columns of the terminal on standard error; 0 when it is none or does
// not say.
std::size_t standardErrorColumns();

// The text of the live line after `elapsed` (no carriage return). With
// `columns` (0: no limit) it stays narrower than the terminal: the rate, then
// the bytes, then the time left give way, and what still does not fit is cut.
std::string renderProgress(const std::string& phase, std::uint64_t bytesDone, std::uint64_t totalBytes,
                           std::chrono::steady_clock::duration elapsed, std::size_t columns = 0);

// A time taken, as the summary line says it: "13.2 s", "2 min 05 s".
std::string renderElapsed(std::chrono::steady_clock::duration elapsed);

// The text of the summary line; with a bad-sector count, what the read-back
// found.
std::string renderProgressSummary(const std::string& phase, std::uint64_t totalBytes,
                                  std::chrono::steady_clock::duration elapsed);
std::string renderProgressSummary(const std::string& phase, std::uint64_t totalBytes,
                                  std::chrono::steady_clock::duration elapsed, int badSectors);

class ProgressLine {
public:
    // The clock starts now; nothing is drawn before the first update.
    ProgressLine(std::ostream& out, std::string phase, std::uint64_t totalBytes,
                 ProgressClock clock = std::chrono::steady_clock::now, TerminalColumns columns = {});
    // A line still on screen stays there, ended, so that what follows starts
    // on a line of its own.
    ~ProgressLine();

    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Redraws with the bytes done so far, at most ten times a second, in the
    // terminal's width of the moment.
    void update(std::uint64_t bytesDone);
    // Erases the line, for a log line to take its place; the next update
    // draws it again.
    void clear();
    // Replaces the line with the summary.
    void finish();
    void finish(int badSectors);

private:
    std::chrono::steady_clock::duration elapsed() const;
    void writeSummary(const std::string& summary);

    std::ostream& out_;
    std::string phase_;
    std::uint64_t totalBytes_;
    ProgressClock clock_;
    TerminalColumns columns_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool shown_ = false;
    bool finished_ = false;
};

}  // namespace Lumora

#endif
