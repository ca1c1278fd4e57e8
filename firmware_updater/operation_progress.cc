#include "firmware_updater/operation_progress.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "log/progress_line.h"
#include "sdk_base/log_options.h"

OperationProgress::OperationProgress(const UpdaterOptions& options, std::string phase, std::uint64_t total_bytes) {
    if (Lumora::showProgressLine(Lumora::logGoesToTerminal(), std::getenv("TERM"), Lumora::getLogOptions().getLevel(),
                                 options.no_progress)) {
        line_ = std::make_unique<Lumora::LogProgressLine>(std::move(phase), total_bytes, std::chrono::steady_clock::now,
                                                          Lumora::standardErrorColumns);
        observer_ = line_->observer();
    }
}

void OperationProgress::finish() {
    if (line_) {
        line_->finish();
    }
}

void OperationProgress::finish(int bad_sectors) {
    if (line_) {
        line_->finish(bad_sectors);
    }
}
