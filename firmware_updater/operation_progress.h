#ifndef LUMORA_FIRMWARE_UPDATER_OPERATION_PROGRESS_H
#define LUMORA_FIRMWARE_UPDATER_OPERATION_PROGRESS_H

// The live progress line of one operation, when the run shows one: standard
// error is a terminal that can redraw a line (TERM set, not "dumb"), the
// threshold is Info, and --no-progress was not given.
// Otherwise there is no line, and the operation logs its plain per-sector
// lines, exactly as in a pipe or a file. A board that is one of several has
// its row in their block instead, when they have one.
// With --json, the progress also goes to standard output as events, a few a
// second at most, without taking the place of any line.

#include <cstdint>
#include <memory>
#include <string>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/updater_options.h"
#include "log/log_progress_line.h"
#include "log/progress_observer.h"

// Whether the run shows live progress: a line for one board, a row for each
// of several.
bool shows_live_progress(const UpdaterOptions& options);

class OperationProgress {
public:
    // The line's clock starts now; it is drawn at the operation's first report.
    OperationProgress(const UpdaterOptions& options, const DeviceSelection& selection, std::string phase,
                      std::uint64_t total_bytes);

    // What the operation is given: null when no line is shown and no progress event written.
    const Lumora::ProgressObserver* observer() const {
        return line_ || row_.rows || events_ ? &observer_ : nullptr;
    }
    // The summary line in place of the live line, when there is one.
    void finish();
    void finish(int bad_sectors);

private:
    std::unique_ptr<Lumora::LogProgressLine> line_;
    Lumora::ProgressRow row_;
    Lumora::ProgressObserver observer_;
    bool events_ = false;
};

#endif
