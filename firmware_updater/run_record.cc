/*
 * Collects the facts of one run and settles how it ended. A RecordScope makes a record the calling
 * thread's current one, the note_* functions add to it from wherever a fact is known, and
 * close_record turns the exit status and those notes into an end and a failure class.
 */
#include "firmware_updater/run_record.h"

#include <utility>

#include "firmware_updater/sha256.h"
#include "usb/stop_request.h"

namespace {

// One pointer per thread, so boards served on different threads need no lock here.
thread_local RunRecord* filling = nullptr;

FailureClass class_of_end(const RunRecord& record, int exit_status) {
    // A stop counts only with an exit status above 128: with status 1 the link and the noted cause
    // decide instead.
    if ((record.stop_requested || usb::stop_requested()) && exit_status > 128) {
        return FailureClass::stopped;
    }
    if (record.link_loss == usb::LinkLoss::flash_busy) {
        return FailureClass::flash_busy;
    }
    if (record.link_loss != usb::LinkLoss::none) {
        return FailureClass::board_lost;
    }
    return record.failure.value_or(FailureClass::transfer);
}

}  // namespace

RunRecord start_record(std::string operation) {
    RunRecord record;
    record.operation = std::move(operation);
    record.started = std::chrono::system_clock::now();
    record.steady_started = std::chrono::steady_clock::now();
    return record;
}

// The previous record is remembered and put back by the destructor, so scopes can nest but must
// end in reverse order.
RecordScope::RecordScope(RunRecord& record) : outer_(filling) { filling = &record; }

RecordScope::~RecordScope() { filling = outer_; }

RunRecord* filling_record() { return filling; }

void note_failure(FailureClass failure) {
    if (filling != nullptr && !filling->failure) {
        filling->failure = failure;
    }
}

void note_input_file(const std::string& path, const std::vector<unsigned char>* bytes) {
    if (filling == nullptr) {
        return;
    }
    filling->input = FileFacts{path, std::nullopt, std::nullopt};
    if (bytes != nullptr) {
        filling->input->size = bytes->size();
        filling->input->sha256 = sha256_hex(bytes->data(), bytes->size());
    }
}

void note_saved_file(const std::string& path, std::optional<std::uint64_t> size, std::optional<std::string> sha256) {
    if (filling != nullptr) {
        filling->output = FileFacts{path, size, std::move(sha256)};
    }
}

void close_record(RunRecord& record, int exit_status, bool skipped) {
    record.ended = std::chrono::system_clock::now();
    record.elapsed = std::chrono::steady_clock::now() - record.steady_started;
    record.exit_status = exit_status;
    if (exit_status == 0 && !skipped) {
        record.end = RunEnd::done;
        // A cause noted by an attempt that was later got over is dropped.
        record.failure.reset();
        return;
    }
    // `skipped` wins over the exit status and over any cause noted.
    record.failure = skipped ? FailureClass::busy : class_of_end(record, exit_status);
    record.end = skipped                                  ? RunEnd::skipped
                 : record.failure == FailureClass::stopped ? RunEnd::stopped
                                                           : RunEnd::failed;
}
