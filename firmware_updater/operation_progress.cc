#include "firmware_updater/operation_progress.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "firmware_updater/json_lines.h"
#include "firmware_updater/run_record_json.h"
#include "firmware_updater/run_report.h"
#include "log/progress_line.h"
#include "sdk_base/log_options.h"

namespace {

// At most four events a second, and the last one whenever it comes.
constexpr auto event_interval = std::chrono::milliseconds(250);

// The observer as it was (a line, a row, or nothing), and an event on standard
// output as the bytes advance. Alone, it leaves the operation's lines as they are.
Lumora::ProgressObserver with_progress_events(Lumora::ProgressObserver shown, std::string port, std::string phase,
                                              std::uint64_t total_bytes) {
    const bool alone = !shown.advanced;
    Lumora::ProgressObserver observer = shown;
    observer.keepsStepLines = alone;
    observer.advanced = [shown = std::move(shown.advanced), port = std::move(port), phase = std::move(phase),
                         total_bytes, last = std::optional<std::chrono::steady_clock::time_point>(),
                         last_done = std::uint64_t{0}](std::uint64_t done) mutable {
        if (shown) {
            shown(done);
        }
        const auto now = std::chrono::steady_clock::now();
        if ((last && done == last_done) || (done < total_bytes && last && now - *last < event_interval)) {
            return;
        }
        last = now;
        last_done = done;
        print_json_line(progress_json(port, phase, done, total_bytes));
    };
    return observer;
}

}  // namespace

bool shows_live_progress(const UpdaterOptions& options) {
    return Lumora::showProgressLine(Lumora::logGoesToTerminal(), std::getenv("TERM"),
                                    Lumora::getLogOptions().getLevel(), options.no_progress);
}

OperationProgress::OperationProgress(const UpdaterOptions& options, const DeviceSelection& selection,
                                     std::string phase, std::uint64_t total_bytes)
    : row_(selection.progress_row) {
    const std::string phase_name = phase;
    if (row_.rows != nullptr) {
        observer_ = row_.rows->observer(row_.index, std::move(phase), total_bytes);
    } else if (!selection.one_of_several && shows_live_progress(options)) {
        line_ = std::make_unique<Lumora::LogProgressLine>(std::move(phase), total_bytes, std::chrono::steady_clock::now,
                                                          Lumora::standardErrorColumns);
        observer_ = line_->observer();
    }
    if (run_report() != nullptr && run_report()->json()) {
        observer_ = with_progress_events(std::move(observer_), selection.port, phase_name, total_bytes);
        events_ = true;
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
