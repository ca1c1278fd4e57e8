/*
 * Turns the progress of a long transfer into text and keeps one terminal line up to date with it.
 * An update reads the clock, returns if the last draw is too recent, and otherwise asks for the
 * width and prints what renderProgress picks for it. Two flags steer the object: shown_ says a
 * live line is on screen and needs erasing or ending, and finished_ makes the first summary final.
 * The render functions hold no state and write to no stream, so they can serve other displays too.
 */
#include "log/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "sdk_base/log_options.h"

namespace Lumora {
namespace {

// Redraws further apart than this, so that a fast transfer does not spend
// its time on the terminal.
constexpr std::chrono::milliseconds redrawInterval{100};

// Carriage return, then erase to the end of the line.
constexpr const char* eraseLine = "\r\033[K";

std::string formatBytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
    }
    return text;
}

// Drops the smaller unit as the time grows: 599 gives "9 min 59 s", and 16383 gives "4 h 33 min",
// the minutes being 273 % 60.
std::string formatWholeSeconds(long seconds) {
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%ld s", seconds);
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%ld min %02ld s", seconds / 60, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld h %02ld min", seconds / 3600, seconds / 60 % 60);
    }
    return text;
}

// Tenths under a minute: a summary of a short transfer still says something.
std::string formatElapsed(double seconds) {
    // From 59.95 on, "%.1f" would round up to "60.0 s"; whole seconds turn 59.96 into "1 min 00 s"
    // instead.
    if (seconds < 59.95) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    return formatWholeSeconds(std::lround(seconds));
}

double toSeconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

// The threshold must equal Info: a more verbose one and a quieter one both turn the live line off.
bool showProgressLine(bool logGoesToTerminal, const char* term, LogLevel threshold, bool noProgress) {
    // Without TERM, or with "dumb", the terminal may not know the erase
    // sequence, and every redraw would stay on screen.
    const bool redraws = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    return logGoesToTerminal && redraws && threshold == LogLevel::Info && !noProgress;
}

bool logGoesToTerminal() {
    // Compares the stream's identity, so a log sent to another stream gives false even while
    // descriptor 2 is a terminal.
    return &getLogOptions().getStream() == &std::cerr && ::isatty(STDERR_FILENO) == 1;
}

std::size_t standardErrorColumns() {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string renderProgress(const std::string& phase, std::uint64_t bytesDone, std::uint64_t totalBytes,
                           std::chrono::steady_clock::duration elapsed, std::size_t columns) {
    // The division truncates, so 5 of 17 MiB shows 29% and 100% waits for the last byte. An empty
    // transfer counts as complete, which also avoids dividing by zero.
    const unsigned percent = totalBytes == 0 ? 100 : static_cast<unsigned>(bytesDone * 100 / totalBytes);
    char text[16];
    std::snprintf(text, sizeof text, "%3u%%", percent);
    const std::string head = phase + " " + text;
    const std::string bytes =
        "  " + formatBytes(static_cast<double>(bytesDone)) + " of " + formatBytes(static_cast<double>(totalBytes));
    std::vector<std::string> layouts;  // the fullest first
    const double seconds = toSeconds(elapsed);
    // Without bytes or elapsed time the rate would be zero or undefined, and the time left is
    // computed by dividing by it.
    if (bytesDone == 0 || seconds <= 0) {
        layouts = {head + bytes, head};  // no rate yet
    } else {
        const double rate = static_cast<double>(bytesDone) / seconds;
        // The subtraction is unsigned, so a count beyond the total has to give 0 here rather than
        // wrap round.
        const double left = static_cast<double>(totalBytes > bytesDone ? totalBytes - bytesDone : 0) / rate;
        const std::string rateText = "  " + formatBytes(rate) + "/s";
        // Rounded up, so 2 MiB left at 10 MiB per 36 s, which is 7.2 s, reads "8 s left".
        const std::string leftText = "  " + formatWholeSeconds(std::lround(std::ceil(left))) + " left";
        layouts = {head + bytes + rateText + leftText, head + bytes + leftText, head + leftText, head};
    }
    if (columns == 0) {
        return layouts.front();
    }
    // The last column stays free: a terminal that wraps as soon as it is
    // written to would move on to the next row, which the redraw cannot erase.
    const std::size_t room = columns - 1;
    for (const std::string& layout : layouts) {
        if (layout.size() <= room) {
            return layout;
        }
    }
    // Even the phase and percentage are too wide, so they are cut; with one column the room is 0
    // and the text is empty.
    return layouts.back().substr(0, room);
}

std::string renderProgressSummary(const std::string& phase, std::uint64_t totalBytes,
                                  std::chrono::steady_clock::duration elapsed) {
    return phase + ": " + formatBytes(static_cast<double>(totalBytes)) + " in " + renderElapsed(elapsed);
}

std::string renderElapsed(std::chrono::steady_clock::duration elapsed) { return formatElapsed(toSeconds(elapsed)); }

std::string renderProgressSummary(const std::string& phase, std::uint64_t totalBytes,
                                  std::chrono::steady_clock::duration elapsed, int badSectors) {
    const std::string outcome = badSectors == 0   ? "every sector verified"
                                : badSectors == 1 ? "1 bad sector"
                                                  : std::to_string(badSectors) + " bad sectors";
    return renderProgressSummary(phase, totalBytes, elapsed) + ", " + outcome;
}

// start_ is read from clock_, not from the moved-from parameter, and relies on clock_ being
// declared before it in the class.
ProgressLine::ProgressLine(std::ostream& out, std::string phase, std::uint64_t totalBytes, ProgressClock clock,
                           TerminalColumns columns)
    : out_(out),
      phase_(std::move(phase)),
      totalBytes_(totalBytes),
      clock_(std::move(clock)),
      columns_(std::move(columns)),
      start_(clock_()) {}

ProgressLine::~ProgressLine() {
    if (shown_) {
        out_ << '\n' << std::flush;
    }
}

void ProgressLine::update(std::uint64_t bytesDone) {
    const auto now = clock_();
    // The first update after construction or clear() draws whatever the time, since shown_ is
    // false. Counts that come too early are dropped, not queued.
    if (finished_ || (shown_ && now - lastDraw_ < redrawInterval)) {
        return;
    }
    const std::size_t columns = columns_ ? columns_() : 0;
    out_ << eraseLine << renderProgress(phase_, bytesDone, totalBytes_, now - start_, columns) << std::flush;
    lastDraw_ = now;
    shown_ = true;
}

void ProgressLine::clear() {
    if (shown_) {
        out_ << eraseLine << std::flush;
        shown_ = false;
    }
}

void ProgressLine::finish() { writeSummary(renderProgressSummary(phase_, totalBytes_, elapsed())); }

void ProgressLine::finish(int badSectors) {
    writeSummary(renderProgressSummary(phase_, totalBytes_, elapsed(), badSectors));
}

std::chrono::steady_clock::duration ProgressLine::elapsed() const { return clock_() - start_; }

// Clearing first lets the summary take over the live line's row. It also resets shown_, so the
// destructor adds no second newline, while finished_ silences later updates and summaries.
void ProgressLine::writeSummary(const std::string& summary) {
    if (finished_) {
        return;
    }
    clear();
    out_ << summary << '\n' << std::flush;
    finished_ = true;
}

}  // namespace Lumora
