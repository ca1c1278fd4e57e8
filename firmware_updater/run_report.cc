#include "firmware_updater/run_report.h"

#include <cstring>
#include <utility>

#include "firmware_updater/guarded_run.h"
#include "firmware_updater/json_lines.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/run_record_json.h"
#include "usb/link_state.h"

namespace {

RunReport* current = nullptr;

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
    }
    publish(result_json(record));
}

RunSummary RunReport::summary_of(const RunRecord& run) const {
    const std::lock_guard lock(mutex_);
    RunSummary summary = tally_;
    summary.run = run;
    return summary;
}

RunReport* run_report() { return current; }

BoardRecording::BoardRecording(RunRecord record, const Lumora::ThreadLog* log)
    : record_(std::move(record)), scope_(record_), boot_loader_lines_(run_report() == nullptr || !run_report()->json()) {
    if (log == nullptr) {
        own_log_.emplace("");
        log = &*own_log_;
    }
    log_ = log;
}

void BoardRecording::finish(int exit_status, bool skipped) {
    record_.phases = phases_.times();
    if (!boot_loader_lines_.lines().empty() || record_.operation == "load-ram") {
        record_.boot_loader_lines = boot_loader_lines_.lines();
    }
    record_.error = log_->firstError();
    close_record(record_, exit_status, skipped);
}

std::string operation_word(const UpdaterOptions& options) { return word_of(operation_of(options)); }

void note_link_end(libusb_device_handle* handle) {
    if (RunRecord* record = filling_record(); record != nullptr && handle != nullptr) {
        record->link_loss = usb::link_loss(handle);
    }
}

std::uint64_t board_retries() { return 0; }

bool asks_for_json(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

void report_refused_command_line(int exit_status) {
    RunReport report(true, std::nullopt);
    const ReportScope scope(report);
    BoardRecording recording(start_record("none"), nullptr);
    note_failure(FailureClass::usage);
    recording.finish(exit_status, false);
    report.publish(result_json(recording.record()));
}

int run_reported(const UpdaterOptions& options, const std::function<int()>& run) {
    BoardRecording recording(start_record(operation_word(options)), nullptr);
    std::optional<RecordFile> record_file;
    if (options.record) {
        record_file = RecordFile::open(*options.record);
    }
    const bool refused = options.record && !record_file;
    RunReport report(options.json, std::move(record_file));
    const ReportScope scope(report);
    int status = 1;
    if (refused) {
        note_failure(FailureClass::input);
    } else {
        status = guarded_run(run);
    }
    recording.finish(status, false);
    report.publish(options.all ? run_json(report.summary_of(recording.record())) : result_json(recording.record()));
    return status;
}
