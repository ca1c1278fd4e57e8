#ifndef LUMORA_LOG_PROGRESS_ROWS_H
#define LUMORA_LOG_PROGRESS_ROWS_H

// One live line per board while several boards are served at once, drawn
// together as a block at the foot of the terminal:
//   1-1.1  Flashing FPGA  42%  6.7 MiB of 16.0 MiB  1.2 MiB/s  8 s left
//   1-1.2  Flashing FPGA: 16.0 MiB in 13.4 s, every sector verified
// While it lives, the process-wide log output goes through it: the block is
// erased, the log line written, and the block drawn again below it, so that
// the log's lines scroll above and the block stays whole.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "log/progress_line.h"
#include "log/progress_observer.h"
#include "sdk_base/log_options.h"

namespace Lumora {

class ProgressRows {
public:
    // One row per label, in this order, on the log's stream.
    ProgressRows(std::vector<std::string> labels, ProgressClock clock = std::chrono::steady_clock::now,
                 TerminalColumns columns = {});
    // The log options as they were before; the block stays on screen, ended.
    ~ProgressRows();

    ProgressRows(const ProgressRows&) = delete;
    ProgressRows& operator=(const ProgressRows&) = delete;

    // One more row at the foot of the block, for a board that turned up
    // later (a station's new port); its index.
    std::size_t add(std::string label);

    // The row shows the operation from now on: its phase, then its bytes at
    // each report, at most ten redraws a second.
    ProgressObserver observer(std::size_t row, std::string phase, std::uint64_t totalBytes);
    // The operation's summary in place of its progress (as ProgressLine::finish).
    void finish(std::size_t row);
    void finish(std::size_t row, int badSectors);
    // Any other last word on the row ("FAILED: ...").
    void show(std::size_t row, std::string text);

private:
    struct Row {
        std::string label;
        std::string phase;
        std::uint64_t totalBytes = 0;
        std::uint64_t bytesDone = 0;
        std::chrono::steady_clock::time_point start;
        std::string text;  // once set, shown in place of the progress
    };
    class LogPassage;

    void update(std::size_t row, std::uint64_t bytesDone);
    // Both with mutex_ held.
    void erase();
    void draw();
    std::string render(const Row& row, std::chrono::steady_clock::time_point now, std::size_t columns) const;

    LogOptions saved_;
    std::ostream& out_;
    ProgressClock clock_;
    TerminalColumns columns_;
    std::mutex mutex_;
    std::vector<Row> rows_;
    std::size_t drawnRows_ = 0;
    std::chrono::steady_clock::time_point lastDraw_;
    std::unique_ptr<LogPassage> passage_;
    std::ostream passageStream_;
};

// Where one board's operations report: a row of a block, or none.
struct ProgressRow {
    ProgressRows* rows = nullptr;
    std::size_t index = 0;
};

}  // namespace Lumora

#endif
