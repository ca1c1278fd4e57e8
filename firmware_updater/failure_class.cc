/*
 * Maps each failure class to the fixed word scripts branch on, through one switch that returns
 * string literals, so the caller never frees the result.
 */
#include "firmware_updater/failure_class.h"

const char* failure_word(FailureClass failure) {
    switch (failure) {
    case FailureClass::usage: return "usage";
    case FailureClass::input: return "input";
    case FailureClass::usb: return "usb";
    case FailureClass::no_board: return "no-board";
    case FailureClass::several_boards: return "several-boards";
    case FailureClass::board_count: return "board-count";
    case FailureClass::access: return "access";
    case FailureClass::busy: return "busy";
    case FailureClass::speed: return "speed";
    case FailureClass::boot_loader: return "boot-loader";
    case FailureClass::unknown_system: return "unknown-system";
    case FailureClass::board_lost: return "board-lost";
    case FailureClass::flash_busy: return "flash-busy";
    case FailureClass::transfer: return "transfer";
    case FailureClass::verify_mismatch: return "verify-mismatch";
    case FailureClass::output: return "output";
    case FailureClass::not_started: return "not-started";
    case FailureClass::stopped: return "stopped";
    case FailureClass::internal: return "internal";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. With no default
    // case above, a compiler can still warn when a new class lacks its word.
    return "internal";
}
