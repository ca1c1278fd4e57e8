#include "firmware_updater/all_boards.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_updater/board_outcome.h"
#include "firmware_updater/board_wait.h"
#include "firmware_updater/device_selection.h"
#include "firmware_updater/dispatch.h"
#include "firmware_updater/front_end_log.h"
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

// The boards that open (after --wait, when no board is there yet), in port
// order, each to be opened again by its own thread; nothing once the failure
// is logged. Every handle of the discovery
// is closed on return.
std::optional<std::vector<BoardRun>> discover_all(const UpdaterOptions& options) {
    const UsbContext context = init_usb();
    if (!context) {
        return std::nullopt;
    }
    wait_for_candidates(context.get(), options);
    const auto candidates = discover(context.get(), options);
    if (!candidates) {
        return std::nullopt;
    }
    std::vector<BoardRun> boards;
    for (const Candidate& candidate : *candidates) {
        BoardRun board;
        board.port_path = port_path_of(libusb_get_device(candidate.handle.get()));
        board.selection.name = candidate.name;
        board.selection.port = usb::format_port_path(board.port_path);
        board.selection.one_of_several = true;
        board.outcome.port = board.selection.port;
        board.outcome.name = board.selection.name;
        boards.push_back(std::move(board));
    }
    std::sort(boards.begin(), boards.end(),
              [](const BoardRun& a, const BoardRun& b) { return a.port_path < b.port_path; });
    return boards;
}

// Each board has a libusb context of its own: no thread ever handles the
// events of another board's transfers, and a board lost takes only its own
// context with it.
bool open_own(BoardRun& board) {
    DeviceSelection& selection = board.selection;
    selection.context = init_usb();
    if (!selection.context) {
        return false;
    }
    const auto list = get_device_list(selection.context.get());
    if (!list) {
        return false;
    }
    selection.candidates = open_at_port(list->devices, board.port_path);
    if (selection.candidates.empty()) {
        return false;
    }
    selection.handle = selection.candidates.front().handle.get();
    return true;
}

int run_operation(const UpdaterOptions& options, const OperationInputs& inputs, DeviceSelection& selection) {
    // Whatever escapes ends this board only.
    try {
        return dispatch_operation(options, OperationInputs{inputs.operation, inputs.image, inputs.serial, std::nullopt},
                                  selection);
    } catch (const std::exception& error) {
        UPDATER_LOG(Error) << "Unexpected error:" << error.what();
    } catch (...) {
        UPDATER_LOG(Error) << "Unexpected error";
    }
    return 1;
}

// On the board's own thread: every line it logs starts with its port path.
void serve_board(const UpdaterOptions& options, const OperationInputs& inputs, BoardRun& board) {
    const Lumora::ThreadLog log(board.selection.port + ": ");
    const auto start = std::chrono::steady_clock::now();
    const BoardReadiness readiness =
        open_own(board) ? prepare_board(board.selection, options) : BoardReadiness::refused;
    const int status = readiness == BoardReadiness::ready ? run_operation(options, inputs, board.selection) : 1;
    BoardOutcome& outcome = board.outcome;
    outcome.end = readiness == BoardReadiness::in_use            ? BoardOutcome::End::skipped
                  : status == 0                                  ? BoardOutcome::End::done
                  : usb::stop_requested() && status > 128        ? BoardOutcome::End::stopped
                                                                 : BoardOutcome::End::failed;
    outcome.reason = log.firstError();
    outcome.elapsed = std::chrono::steady_clock::now() - start;
    const Lumora::ProgressRow row = board.selection.progress_row;
    if (row.rows != nullptr && outcome.end != BoardOutcome::End::done) {
        row.rows->show(row.index, describe_end(outcome));
    }
}

// The live rows are for the operations that report progress, on a terminal
// as for one board.
bool shows_rows(const UpdaterOptions& options, Operation operation) {
    return operation != Operation::read_serial &&
           Lumora::showProgressLine(Lumora::logGoesToTerminal(), std::getenv("TERM"),
                                    Lumora::getLogOptions().getLevel(), options.no_progress);
}

void serve_all(const UpdaterOptions& options, const OperationInputs& inputs, std::vector<BoardRun>& boards) {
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
        threads.emplace_back(serve_board, std::cref(options), std::cref(inputs), std::ref(board));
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
        UPDATER_LOG(Error) << "No device to flash";
        return 1;
    }
    // As for one board: a signal lets each board end where it leaves its flash
    // whole, and the summary says where each stopped.
    const usb::StopOnSignals stop_on_signals;
    serve_all(options, inputs, *boards);
    std::vector<BoardOutcome> outcomes;
    for (const BoardRun& board : *boards) {
        if (!board.selection.serial_read.empty()) {
            std::cout << board.selection.port << " " << board.selection.serial_read << "\n";
        }
        outcomes.push_back(board.outcome);
    }
    std::cout << std::flush;
    return log_summary(outcomes);
}
