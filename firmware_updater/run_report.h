#ifndef LUMORA_FIRMWARE_UPDATER_RUN_REPORT_H
#define LUMORA_FIRMWARE_UPDATER_RUN_REPORT_H

// A run that leaves a record (--json, --record FILE): where its objects go,
// and the record of each board as the run fills it. Without either option
// there is no report, nothing is measured or kept, and the run is as it
// always was.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "boards/utils/boot_loader_lines.h"
#include "firmware_updater/record_file.h"
#include "firmware_updater/run_record.h"
#include "firmware_updater/updater_options.h"
#include "sdk_base/thread_log.h"

struct libusb_device_handle;

class RunReport {
public:
    RunReport(bool json, std::optional<RecordFile> record) : json_(json), record_(std::move(record)) {}

    bool json() const { return json_; }
    // A result: on standard output with --json, appended to the record file with --record.
    void publish(const nlohmann::ordered_json& object) const;
    // A board's result, counted for the run of --all.
    void publish_board(const RunRecord& record);
    RunSummary summary_of(const RunRecord& run) const;
    // The class of the failed or stopped board first in port order, for the run of --all.
    std::optional<FailureClass> first_board_failure() const;

private:
    bool json_;
    std::optional<RecordFile> record_;
    mutable std::mutex mutex_;
    RunSummary tally_;
    std::optional<std::pair<std::string, FailureClass>> first_failure_;
};

// The report of this run; null when it keeps none.
RunReport* run_report();

// A board's record on the calling thread, from construction until finish():
// its phase times, the boot loader's lines (kept off standard output with
// `json`), and its first Error line (from `log` when the thread has one, else
// from a log of its own that changes no line).
class BoardRecording {
public:
    BoardRecording(RunRecord record, bool json, const Lumora::ThreadLog* log);
    BoardRecording(const BoardRecording&) = delete;
    BoardRecording& operator=(const BoardRecording&) = delete;

    RunRecord& record() { return record_; }
    // Closes the record with the exit status and publishes it.
    void finish(int exit_status, bool skipped);

private:
    RunRecord record_;
    RecordScope scope_;
    usb::PhaseAccount phases_;
    BootLoaderLines boot_loader_lines_;
    std::optional<Lumora::ThreadLog> own_log_;
    const Lumora::ThreadLog* log_;
};

// After parsing, with --json or --record: opens the record file (refused
// like any bad input), runs `run` with the run's record on this thread, and
// publishes the result (with --all, the run's; the boards publish their own).
// Returns the exit status, which the report does not change.
int run_reported(const UpdaterOptions& options, const std::function<int()>& run);

// A command line the option parser refused, with --json among its words: the
// one result, of class usage, with the first Error line the parser's refusal logged.
void report_refused_command_line(int exit_status, const std::string& error);

// Whether `--json` is one of the words (a command line that did not parse
// has no options to ask).
bool asks_for_json(int argc, const char* const argv[]);

// The operation's word in the record: "flash-fpga", "verify-firmware", ...
std::string operation_word(const UpdaterOptions& options);

// How a board's operation ended, kept in the record while the handle is open
// and the stop request is known: the board's link, and whether a stop was asked.
void note_board_end(libusb_device_handle* handle);


#endif
