#ifndef LUMORA_LOG_LOG_PROGRESS_LINE_H
#define LUMORA_LOG_LOG_PROGRESS_LINE_H

// A progress line on the log's own stream for the length of one operation.
// While it lives, the process-wide log output goes through it: a log line
// first erases the live line, and the next update draws it again below, so
// that warnings and errors are read whole between the redraws.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "log/progress_line.h"
#include "log/progress_observer.h"
#include "sdk_base/log_options.h"

namespace Lumora {

class LogProgressLine {
public:
    LogProgressLine(std::string phase, std::uint64_t totalBytes,
                    ProgressClock clock = std::chrono::steady_clock::now, TerminalColumns columns = {});
    // The log options as they were before.
    ~LogProgressLine();

    LogProgressLine(const LogProgressLine&) = delete;
    LogProgressLine& operator=(const LogProgressLine&) = delete;

    // Updates the line and makes room on the operation's word; for as long as
    // this lives.
    ProgressObserver observer();
    // The summary in place of the line (ProgressLine::finish).
    void finish();
    void finish(int badSectors);

private:
    class ClearingBuffer;

    LogOptions saved_;
    ProgressLine line_;
    std::unique_ptr<ClearingBuffer> buffer_;
    std::ostream stream_;
};

}  // namespace Lumora

#endif
