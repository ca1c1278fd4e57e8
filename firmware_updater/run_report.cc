/*
 * Wraps an updater run so that its outcome leaves as JSON on standard output, in a record file or
 * both. run_reported starts a BoardRecording, calls the operation under guarded_run, closes the
 * record and publishes it through a RunReport, which run_report() hands out in the meantime.
 * Boards of a larger run go through publish_board, whose tally, kept under a mutex, becomes the
 * closing summary. A recording has to be finished before its record is published, since finish
 * fills in the phases, the boot loader's lines and the first error.
 */
#include "firmware_updater/run_report.h"

#include <cstring>
#include <utility>

#include "firmware_updater/guarded_run.h"
#include "firmware_updater/json_lines.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/run_record_json.h"
#include "usb/link_state.h"
#include "usb/stop_request.h"

namespace {

RunReport* current = nullptr;

// Clears the pointer on every way out, an exception included, so run_report() does not return a
// destroyed report. Scopes do not nest: the destructor sets null, not the report that was current
// before.
class ReportScope {
public:
    explicit ReportScope(RunReport& report) { current = &report; }
    ~ReportScope() { current = nullptr; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
};

const char* word_of(Operation operation) {
    switch (operation) {
    case Operation::flash_fpga: return "flash-fpga";
    case Operation::flash_firmware: return "flash-firmware";
    case Operation::verify_fpga: return "verify-fpga";
    case Operation::verify_firmware: return "verify-firmware";
    case Operation::load_to_ram: return "load-ram";
    case Operation::write_serial: return "write-serial";
    case Operation::read_serial: return "read-serial";
    case Operation::save_fpga: return "save-fpga";
    case Operation::save_firmware: return "save-firmware";
    case Operation::restore_kept_bytes: return "restore";
    case Operation::none: break;
    }
    return "none";
}

}  // namespace

void RunReport::publish(const nlohmann::ordered_json& object) const {
    if (json_) {
        print_json_line(object);
    }
    if (record_) {
        record_->append(object);
    }
}

// The inner block ends the lock before the JSON is built and written, so only the counting is
// serialized.
void RunReport::publish_board(const RunRecord& record) {
    {
        const std::lock_guard lock(mutex_);
        ++tally_.boards;
        switch (record.end) {
        case RunEnd::done: ++tally_.done; break;
        case RunEnd::failed: ++tally_.failed; break;
        case RunEnd::stopped: ++tally_.stopped; break;
        case RunEnd::skipped: ++tally_.skipped; break;
        }
        const bool failed = record.end == RunEnd::failed || record.end == RunEnd::stopped;
        const std::string port = record.board ? record.board->port : "";
        // Boards can finish in any order, so the smallest port text wins, not the earliest
        // failure: after 2-3, a failure at 2-1 replaces it, and a later one at 2-2 changes
        // nothing. A record without a board compares as the empty text, ahead of every port.
        if (failed && record.failure && (!first_failure_ || port < first_failure_->first)) {
            first_failure_ = std::make_pair(port, *record.failure);
        }
    }
    publish(result_json(record));
}

RunSummary RunReport::summary_of(const RunRecord& run) const {
    const std::lock_guard lock(mutex_);
    RunSummary summary = tally_;
    summary.run = run;
    return summary;
}

std::optional<FailureClass> RunReport::first_board_failure() const {
    const std::lock_guard lock(mutex_);
    return first_failure_ ? std::optional<FailureClass>(first_failure_->second) : std::nullopt;
}

RunReport* run_report() { return current; }

BoardRecording::BoardRecording(RunRecord record, bool json, const Lumora::ThreadLog* log)
    : record_(std::move(record)), scope_(record_), boot_loader_lines_(!json) {
    // log_ may point into own_log_, and scope_ is built on record_, so the object must stay where
    // it was constructed.
    if (log == nullptr) {
        own_log_.emplace(Lumora::threadLinePrefix());
        log = &*own_log_;
    }
    log_ = log;
}

void BoardRecording::finish(int exit_status, bool skipped) {
    record_.phases = phases_.times();
    // For load-ram the field is set even when no line came; other operations get it only when
    // there are lines.
    if (!boot_loader_lines_.lines().empty() || record_.operation == "load-ram") {
        record_.boot_loader_lines = boot_loader_lines_.lines();
    }
    record_.error = log_->firstError();
    close_record(record_, exit_status, skipped);
}

std::string operation_word(const UpdaterOptions& options) {
    return options.station ? "station" : word_of(operation_of(options));
}

void note_board_end(libusb_device_handle* handle) {
    RunRecord* record = filling_record();
    if (record == nullptr) {
        return;
    }
    record->stop_requested = usb::stop_requested();
    if (handle != nullptr) {
        record->link_loss = usb::link_loss(handle);
    }
}

bool asks_for_json(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

void report_refused_command_line(int exit_status, const std::string& error) {
    RunReport report(true, std::nullopt);
    const ReportScope scope(report);
    BoardRecording recording(start_record("none"), true, nullptr);
    note_failure(FailureClass::usage);
    recording.finish(exit_status, false);
    // Set after finish, which overwrites the error with the first one of the recording's own log;
    // that log began after the parser's refusal.
    recording.record().error = error;
    report.publish(result_json(recording.record()));
}

int run_reported(const UpdaterOptions& options, const std::function<int()>& run) {
    BoardRecording recording(start_record(operation_word(options)), options.json, nullptr);
    std::optional<RecordFile> record_file;
    if (options.record) {
        record_file = RecordFile::open(*options.record);
    }
    const bool refused = options.record && !record_file;
    RunReport report(options.json, std::move(record_file));
    const ReportScope scope(report);
    // Stays 1 when the record file was asked for but did not open: the operation is then not run
    // at all.
    int status = 1;
    if (refused) {
        note_failure(FailureClass::input);
    } else {
        status = guarded_run(run);
    }
    // With --all, a run that failed because a board did says why as that board does.
    if (const auto board_failure = report.first_board_failure(); options.all && board_failure) {
        note_failure(*board_failure);
    }
    recording.finish(status, false);
    // A station's run, like --all's, has the results of its boards' visits before it.
    const bool several = options.all || options.station;
    report.publish(several ? run_json(report.summary_of(recording.record())) : result_json(recording.record()));
    return status;
}
