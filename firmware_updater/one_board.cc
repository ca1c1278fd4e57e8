#include "firmware_updater/one_board.h"

#include <utility>

#include "firmware_updater/board_wait.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/run_record.h"

std::optional<DeviceSelection> select_device(const UpdaterOptions& options) {
    DeviceSelection selection;
    selection.context = init_usb();
    if (!selection.context) {
        return std::nullopt;
    }
    wait_for_candidates(selection.context.get(), options);
    auto candidates = discover(selection.context.get(), options);
    if (!candidates) {
        return std::nullopt;
    }
    selection.candidates = std::move(*candidates);
    if (selection.candidates.empty()) {
        note_failure(FailureClass::no_board);
        UPDATER_LOG(Error) << "No device to flash";
        return std::nullopt;
    }
    if (selection.candidates.size() > 1) {
        note_failure(FailureClass::several_boards);
        UPDATER_LOG(Error) << "Found more than one candidate. Ensure only one is connected";
        return std::nullopt;
    }
    selection.name = selection.candidates.front().name;
    selection.handle = selection.candidates.front().handle.get();
    if (prepare_board(selection, options) != BoardReadiness::ready) {
        return std::nullopt;
    }
    return selection;
}
