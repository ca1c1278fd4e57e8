/*
 * Chooses where an operation's progress is drawn: in the board's row of a shared block, on a line
 * of its own, or nowhere. The constructor makes that choice once, and both finish methods follow
 * it, doing nothing when there is neither row nor line.
 */
#include "firmware_updater/operation_progress.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "log/progress_line.h"
#include "sdk_base/log_options.h"

bool shows_live_progress(const UpdaterOptions& options) {
    return Lumora::showProgressLine(Lumora::logGoesToTerminal(), std::getenv("TERM"),
                                    Lumora::getLogOptions().getLevel(), options.no_progress);
}

OperationProgress::OperationProgress(const UpdaterOptions& options, const DeviceSelection& selection,
                                     std::string phase, std::uint64_t total_bytes)
    : row_(selection.progress_row) {
    // The row wins over a line. One of several boards without a row gets no line either, since
    // separate live lines would overwrite each other on one terminal.
    if (row_.rows != nullptr) {
        observer_ = row_.rows->observer(row_.index, std::move(phase), total_bytes);
    } else if (!selection.one_of_several && shows_live_progress(options)) {
        line_ = std::make_unique<Lumora::LogProgressLine>(std::move(phase), total_bytes, std::chrono::steady_clock::now,
                                                          Lumora::standardErrorColumns);
        observer_ = line_->observer();
    }
}

void OperationProgress::finish() {
    if (row_.rows != nullptr) {
        row_.rows->finish(row_.index);
    } else if (line_) {
        line_->finish();
    }
}

void OperationProgress::finish(int bad_sectors) {
    if (row_.rows != nullptr) {
        row_.rows->finish(row_.index, bad_sectors);
    } else if (line_) {
        line_->finish(bad_sectors);
    }
}
