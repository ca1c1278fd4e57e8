#include "firmware_updater/all_boards.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_updater/board_outcome.h"
#include "firmware_updater/board_wait.h"
#include "firmware_updater/device_selection.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/guarded_run.h"
#include "firmware_updater/operation_progress.h"
#include "firmware_updater/run_report.h"
#include "log/progress_rows.h"
#include "sdk_base/thread_log.h"
#include "usb/stop_request.h"

namespace {

// One board of the run: its handle, lock and row, and how it ended.
struct BoardRun {
    usb::PortPath port_path;
    DeviceSelection selection;
    BoardOutcome outcome;
};

// "2-1.1, 2-1.2"
std::string ports_text(const std::vector<SupportedBoard>& boards) {
    std::string text;
    for (const SupportedBoard& board : boards) {
        text += (text.empty() ? "" : ", ") + usb::format_port_path(board.port);
    }
    return text;
}

// With --expect: whether the boards found are as many; logs why not.
bool as_many_as_expected(const UpdaterOptions& options, const std::vector<SupportedBoard>& boards) {
    const auto found = static_cast<int>(boards.size());
    if (options.expected_boards == 0 || found == options.expected_boards) {
        return true;
    }
    const std::string where = found == 0   ? "none"
                              : found == 1 ? "1 at USB port " + ports_text(boards)
                                           : std::to_string(found) + " at USB ports " + ports_text(boards);
    note_failure(FailureClass::board_count);
    UPDATER_LOG(Error) << Lumora::noSeparator << "Expected " << options.expected_boards
                       << (options.expected_boards == 1 ? " board, found " : " boards, found ") << where;
    return false;
}

// Every supported board (after --wait), in port order, none of them opened:
// each is opened by its own thread, and one that cannot be opened has its
// row like any other. Nothing once the failure is logged.
std::optional<std::vector<BoardRun>> discover_all(const UpdaterOptions& options) {
    const UsbContext context = init_usb();
    if (!context) {
        return std::nullopt;
    }
    wait_for_every_board(context.get(), options);
    const auto list = detect_devices(context.get());
    if (!list) {
        return std::nullopt;
    }
    const std::vector<SupportedBoard> found = supported_boards(list->devices);
    if (!as_many_as_expected(options, found)) {
        return std::nullopt;
    }
    std::vector<BoardRun> boards;
    for (const SupportedBoard& board : found) {
        BoardRun run;
        run.port_path = board.port;
        run.selection.name = board.name;
        run.selection.port = usb::format_port_path(board.port);
        run.selection.one_of_several = true;
        run.outcome.port = run.selection.port;
        run.outcome.name = board.name;
        boards.push_back(std::move(run));
    }
    return boards;
}

// Whatever escapes ends this board only.
int run_operation(const UpdaterOptions& options, const OperationInputs& inputs, DeviceSelection& selection) {
    return guarded_run([&] {
        return dispatch_operation(options, OperationInputs{inputs.operation, inputs.image, inputs.serial, std::nullopt},
                                  selection);
    });
}

// A board's record starts as the run's: its operation and input.
RunRecord board_record(const RunRecord& run) {
    RunRecord record = start_record(run.operation);
    record.input = run.input;
    return record;
}

// On the board's own thread: every line it logs starts with its port path.
void serve_board(const UpdaterOptions& options, const OperationInputs& inputs, const RunRecord* run,
                 BoardRun& board) {
    const Lumora::ThreadLog log(board.selection.port + ": ");
    const auto start = std::chrono::steady_clock::now();
    std::optional<BoardRecording> recording;
    if (run != nullptr) {
        recording.emplace(board_record(*run), run_report()->json(), &log);
        note_board(board.selection.name, board.selection.port);
    }
    const BoardReadiness readiness =
        open_in_own_context(board.selection, board.port_path) ? prepare_board(board.selection, options) : BoardReadiness::refused;
    const int status = readiness == BoardReadiness::ready ? run_operation(options, inputs, board.selection) : 1;
    note_board_end(board.selection.handle);
    BoardOutcome& outcome = board.outcome;
    outcome.end = readiness == BoardReadiness::in_use            ? BoardOutcome::End::skipped
                  : status == 0                                  ? BoardOutcome::End::done
                  : usb::stop_requested() && status > 128        ? BoardOutcome::End::stopped
                                                                 : BoardOutcome::End::failed;
    outcome.reason = log.firstError();
    outcome.elapsed = std::chrono::steady_clock::now() - start;
    if (recording) {
        recording->finish(status, outcome.end == BoardOutcome::End::skipped);
        run_report()->publish_board(recording->record());
    }
    // Its work is over: another run may use it while the others go on.
    let_go(board.selection);
    board.selection.context.reset();
    const Lumora::ProgressRow row = board.selection.progress_row;
    if (row.rows != nullptr && outcome.end != BoardOutcome::End::done) {
        row.rows->show(row.index, describe_end(outcome));
    }
}

// The live rows are for the operations that report progress.
bool shows_rows(const UpdaterOptions& options, Operation operation) {
    return operation != Operation::read_serial && shows_live_progress(options);
}

void serve_all(const UpdaterOptions& options, const OperationInputs& inputs, std::vector<BoardRun>& boards) {
    const RunRecord* run = filling_record();
    std::optional<Lumora::ProgressRows> rows;
    if (shows_rows(options, inputs.operation)) {
        std::vector<std::string> labels;
        for (const BoardRun& board : boards) {
            labels.push_back(board.selection.port);
        }
        rows.emplace(std::move(labels), std::chrono::steady_clock::now, Lumora::standardErrorColumns);
        for (std::size_t i = 0; i < boards.size(); ++i) {
            boards[i].selection.progress_row = {&*rows, i};
        }
    }
    std::vector<std::jthread> threads;
    for (BoardRun& board : boards) {
        threads.emplace_back(serve_board, std::cref(options), std::cref(inputs), run, std::ref(board));
    }
    threads.clear();  // joins them
}

}  // namespace

int run_on_all_boards(const UpdaterOptions& options, const OperationInputs& inputs) {
    auto boards = discover_all(options);
    if (!boards) {
        return 1;
    }
    if (boards->empty()) {
        note_failure(FailureClass::no_board);
        UPDATER_LOG(Error) << "No device to flash";
        return 1;
    }
    // As for one board: a signal lets each board end where it leaves its flash
    // whole, and the summary says where each stopped.
    const usb::StopOnSignals stop_on_signals;
    serve_all(options, inputs, *boards);
    std::vector<BoardOutcome> outcomes;
    for (const BoardRun& board : *boards) {
        // With --json each serial number is in its board's result.
        if (!board.selection.serial_read.empty() && (run_report() == nullptr || !run_report()->json())) {
            std::cout << board.selection.port << " " << board.selection.serial_read << "\n";
        }
        outcomes.push_back(board.outcome);
    }
    std::cout << std::flush;
    return log_summary(outcomes);
}
