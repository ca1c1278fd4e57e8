#include "firmware_updater/station_visit.h"

#include <limits>
#include <utility>

#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/run_report.h"
#include "log/progress_line.h"
#include "sdk_base/thread_log.h"
#include "usb/stop_request.h"

namespace {

using Clock = std::chrono::steady_clock;

// An FX3 re-enumerates as the image it started within a second or two.
constexpr int comeback_wait_seconds = 10;
// What an erased EEPROM or flash record holds.
constexpr std::uint64_t serial_not_set = std::numeric_limits<std::uint64_t>::max();

// What each step is given: the station's board revision, output and retries,
// every flash writing only what differs, a RAM load followed to the comeback.
UpdaterOptions step_options(const UpdaterOptions& station) {
    UpdaterOptions options;
    options.board_revision = station.board_revision;
    options.eeprom_address = station.eeprom_address;
    options.no_progress = station.no_progress;
    options.skip_unchanged = true;
    options.wait_seconds = comeback_wait_seconds;
    options.retries = station.retries;
    return options;
}

bool is_camera(const std::string& name) { return name != "CYBOOT" && name != "CYFLASH"; }

VisitStep::Result result_of(int status) {
    if (status == 0) {
        return VisitStep::Result::done;
    }
    return usb::stop_requested() && status > 128 ? VisitStep::Result::stopped : VisitStep::Result::failed;
}

// A step's own record while it runs, when the visit keeps one: the step's
// file and the board as the visit last found it, its phases, lines and class.
class StepRecord {
public:
    StepRecord(RunRecord* visit, const char* operation, const std::optional<FileFacts>& file) : visit_(visit) {
        if (visit_ == nullptr) {
            return;
        }
        recording_.emplace(start_record(operation), run_report()->json(), nullptr);
        recording_->record().input = file;
        recording_->record().board = visit_->board;
    }
    StepRecord(const StepRecord&) = delete;
    StepRecord& operator=(const StepRecord&) = delete;

    void set_operation(const char* operation) {
        if (recording_) {
            recording_->record().operation = operation;
        }
    }
    // Closes it with the step's status and adds it to the visit's steps.
    void end(int status, libusb_device_handle* handle) {
        if (!recording_) {
            return;
        }
        note_board_end(handle);
        recording_->finish(status, false);
        visit_->steps.push_back(recording_->record());
        recording_.reset();
    }

private:
    RunRecord* visit_;
    std::optional<BoardRecording> recording_;
};

class Visit {
public:
    Visit(const UpdaterOptions& options, const StationInputs& inputs, const usb::PortPath& port,
          DeviceSelection& selection, VisitResult& result, RunRecord* record)
        : options_(step_options(options)), inputs_(inputs), port_(port), selection_(selection), result_(result),
          record_(record) {}

    // False once the visit has ended (result_.end says how).
    bool open_board();
    bool load_ram();
    bool flash(VisitStep::Kind kind);
    void give_serial_number();
    bool stop_before_step(const char* step);

private:
    bool end_step(VisitStep step, int status);
    void write_claimed(std::uint64_t number);

    UpdaterOptions options_;
    const StationInputs& inputs_;
    const usb::PortPath& port_;
    DeviceSelection& selection_;
    VisitResult& result_;
    RunRecord* record_;  // the visit's, when the run keeps one
    bool firmware_changed_ = false;
};

bool Visit::open_board() {
    if (!open_in_own_context(selection_, port_)) {
        result_.end = VisitResult::End::failed;
        return false;
    }
    if (result_.board.empty()) {
        result_.board = selection_.name;
    }
    result_.board_now = selection_.name;
    if (prepare_board(selection_, options_) != BoardReadiness::ready) {
        result_.end = VisitResult::End::failed;
        return false;
    }
    return true;
}

bool Visit::stop_before_step(const char* step) {
    if (!usb::stop_requested()) {
        return false;
    }
    UPDATER_LOG(Error) << Lumora::noSeparator << "Stopped by " << usb::signal_name(usb::stop_signal()) << " before the "
                       << step;
    result_.end = VisitResult::End::stopped;
    return true;
}

bool Visit::end_step(VisitStep step, int status) {
    step.result = step.result == VisitStep::Result::unchanged && status == 0 ? step.result : result_of(status);
    result_.steps.push_back(step);
    if (step.result == VisitStep::Result::failed) {
        result_.end = VisitResult::End::failed;
    } else if (step.result == VisitStep::Result::stopped) {
        result_.end = VisitResult::End::stopped;
    }
    return step.result == VisitStep::Result::done || step.result == VisitStep::Result::unchanged;
}

// The boot loader leaves the bus to start the image; what comes back at the
// port is opened in its place.
bool Visit::load_ram() {
    if (inputs_.boot_image.empty()) {
        device_can_run(selection_.name, Operation::flash_firmware);  // says what the board needs
        note_failure(FailureClass::boot_loader);
        result_.end = VisitResult::End::failed;
        return false;
    }
    const auto start = Clock::now();
    StepRecord record(record_, "load-ram", inputs_.boot_file);
    const int status = dispatch_operation(
        options_, OperationInputs{Operation::load_to_ram, inputs_.boot_image, {}, std::nullopt}, selection_);
    record.end(status, selection_.handle);
    if (!end_step({VisitStep::Kind::ram_load, {}, {}, Clock::now() - start}, status)) {
        return false;
    }
    let_go(selection_);
    return open_board();
}

bool Visit::flash(VisitStep::Kind kind) {
    const bool fpga = kind == VisitStep::Kind::fpga;
    const std::vector<unsigned char>& image = fpga ? inputs_.fpga : inputs_.firmware;
    if (image.empty()) {
        return true;
    }
    if (stop_before_step(fpga ? "FPGA flash" : "firmware flash")) {
        return false;
    }
    const auto start = Clock::now();
    StepRecord record(record_, fpga ? "flash-fpga" : "flash-firmware", fpga ? inputs_.fpga_file : inputs_.firmware_file);
    FlashCmd::ChangedBlocks blocks;
    const int status = flash_image(options_, fpga ? Operation::flash_fpga : Operation::flash_firmware, image,
                                   selection_, &blocks);
    record.end(status, selection_.handle);
    VisitStep step{kind, blocks.changed == 0 ? VisitStep::Result::unchanged : VisitStep::Result::done,
                   std::to_string(blocks.changed) + " of " + std::to_string(blocks.blocks) + " blocks changed",
                   Clock::now() - start};
    firmware_changed_ = firmware_changed_ || (!fpga && blocks.changed > 0);
    return end_step(std::move(step), status);
}

void Visit::give_serial_number() {
    result_.end = VisitResult::End::done;
    if (!inputs_.ledger) {
        return;
    }
    // The flash programmer knows nothing of the board, and a camera still runs
    // the firmware it had: either way the new firmware starts at the next power-on.
    if (!is_camera(selection_.name) || firmware_changed_) {
        result_.end = VisitResult::End::plug_in_again;
        return;
    }
    if (stop_before_step("serial number")) {
        return;
    }
    const auto start = Clock::now();
    StepRecord record(record_, "read-serial", std::nullopt);
    selection_.system_id = read_system_id(selection_.handle);
    const auto stored = read_stored_serial(options_, selection_);
    if (!stored) {
        record.end(1, selection_.handle);
        end_step({VisitStep::Kind::serial, {}, {}, Clock::now() - start}, 1);
        return;
    }
    if (*stored != serial_not_set) {
        UPDATER_LOG(Info) << Lumora::noSeparator << "Serial number 0x" << serial_hex_digits(*stored)
                          << " is set already: none is claimed";
        result_.serial = *stored;
        result_.serial_was_set = true;
        record.end(0, selection_.handle);
        end_step({VisitStep::Kind::serial, VisitStep::Result::unchanged, "0x" + serial_hex_digits(*stored),
                  Clock::now() - start},
                 0);
        return;
    }
    record.set_operation("write-serial");
    const SerialLedger::Claim claim = inputs_.ledger->claim(result_.port);
    if (claim.result != SerialLedger::Claim::Result::claimed) {
        result_.ledger_used_up = claim.result == SerialLedger::Claim::Result::used_up;
        note_failure(FailureClass::input);
        record.end(1, selection_.handle);
        end_step({VisitStep::Kind::serial, {}, {}, Clock::now() - start}, 1);
        return;
    }
    result_.serial = claim.number;
    const int status = write_serial(options_, serial_number_of(claim.number), selection_);
    const auto back = status == 0 ? read_stored_serial(options_, selection_) : std::nullopt;
    const bool written = back && *back == claim.number;
    if (back && !written) {
        note_failure(FailureClass::verify_mismatch);
        UPDATER_LOG(Error) << Lumora::noSeparator << "The board holds serial number 0x" << serial_hex_digits(*back)
                           << " after writing 0x" << serial_hex_digits(claim.number);
    }
    // The number stays claimed whatever the outcome: a board may hold it.
    const bool recorded = inputs_.ledger->record_outcome(claim.number, written);
    if (!recorded) {
        note_failure(FailureClass::input);
    }
    const int step_status = written && recorded ? 0 : status != 0 ? status : 1;
    record.end(step_status, selection_.handle);
    end_step({VisitStep::Kind::serial, {}, "0x" + serial_hex_digits(claim.number), Clock::now() - start},
             step_status);
}

const char* next_word(VisitResult::End end) {
    switch (end) {
    case VisitResult::End::plug_in_again: return "plug-in-again";
    case VisitResult::End::done:
    case VisitResult::End::failed: return "take-out";
    case VisitResult::End::stopped: break;
    }
    return nullptr;
}

// The visit as a whole: the board as it is now, the time of its steps, the
// class and status of the step that failed (a failure before any step: 1),
// its serial number and what the operator does next.
void close_visit_record(RunRecord& record, const VisitResult& visit) {
    int status = 0;
    for (const RunRecord& step : record.steps) {
        for (std::size_t phase = 0; phase < usb::phase_count; ++phase) {
            record.phases.spent[phase] += step.phases.spent[phase];
            record.phases.counted[phase] += step.phases.counted[phase];
        }
        if (step.serial) {
            record.serial = step.serial;
        }
        if (step.end != RunEnd::done && !record.failure) {
            record.failure = step.failure;
            status = step.exit_status;
        }
    }
    if (visit.end == VisitResult::End::stopped) {
        status = usb::stop_exit_status();
    } else if (visit.end == VisitResult::End::failed && status == 0) {
        status = 1;
    }
    if (const char* next = next_word(visit.end)) {
        record.next = next;
    }
    record.error = visit.reason;
    close_record(record, status, false);
}

}  // namespace

const char* name_of(VisitStep::Kind kind) {
    switch (kind) {
    case VisitStep::Kind::ram_load: return "RAM load";
    case VisitStep::Kind::fpga: return "FPGA";
    case VisitStep::Kind::firmware: return "firmware";
    case VisitStep::Kind::serial: return "serial number";
    }
    return "";
}

std::string operator_instruction(const VisitResult& visit) {
    switch (visit.end) {
    case VisitResult::End::done: {
        std::string text = "take it out: done in " + Lumora::renderElapsed(visit.elapsed);
        if (visit.serial) {
            text += ", serial number 0x" + serial_hex_digits(*visit.serial);
        }
        return text;
    }
    case VisitResult::End::plug_in_again:
        return "plug it in again: the new firmware needs a power cycle before the serial number can be written";
    case VisitResult::End::stopped:
        return visit.reason.empty() ? std::string("stopped by ") + usb::signal_name(usb::stop_signal())
                                    : "stopped: " + visit.reason;
    case VisitResult::End::failed: break;
    }
    return visit.reason.empty() ? "take it out: FAILED" : "take it out: FAILED: " + visit.reason;
}

VisitResult serve_visit(const UpdaterOptions& options, const StationInputs& inputs, const std::string& port_name,
                        const usb::PortPath& port, DeviceSelection& selection) {
    // Its own first Error line is the visit's reason.
    const Lumora::ThreadLog log(port_name + ": ");
    VisitResult result;
    result.port = port_name;
    result.started = std::chrono::system_clock::now();
    const auto start = Clock::now();
    std::optional<RunRecord> record;
    std::optional<RecordScope> scope;
    if (run_report() != nullptr) {
        record = start_record("station");
        scope.emplace(*record);
    }
    Visit visit(options, inputs, port, selection, result, record ? &*record : nullptr);
    if (visit.open_board() && (selection.name != "CYBOOT" || visit.load_ram()) &&
        visit.flash(VisitStep::Kind::fpga) && visit.flash(VisitStep::Kind::firmware)) {
        visit.give_serial_number();
    }
    result.reason = log.firstError();
    result.elapsed = Clock::now() - start;
    if (record) {
        close_visit_record(*record, result);
        scope.reset();
        result.record = std::move(record);
    }
    let_go(selection);
    return result;
}
