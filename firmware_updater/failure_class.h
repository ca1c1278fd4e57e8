#ifndef LUMORA_FIRMWARE_UPDATER_FAILURE_CLASS_H
#define LUMORA_FIRMWARE_UPDATER_FAILURE_CLASS_H

// Why a run or a board failed, as one short fixed word a script can branch
// on without reading the English of the Error line. Words are only ever
// added: the manual page's table lists them all.

#include <optional>

enum class FailureClass {
    usage,            // the command line was refused
    input,            // a file, serial text or record file was refused, before the board
    usb,              // libusb could not start or list the devices
    no_board,         // no supported board (at the port), even after --wait
    several_boards,   // more than one board where one was wanted
    board_count,      // --all --expect N found another number of boards
    access,           // the board could not be opened or locked (permissions)
    busy,             // another updater is using the board
    speed,            // the board is not at SuperSpeed
    boot_loader,      // the controller runs its boot loader, which cannot do this
    unknown_system,   // the board's system identifier names no serial storage
    board_lost,       // the board was unplugged or stopped answering
    flash_busy,       // the flash stayed busy past its limit (wedged)
    transfer,         // a request failed and the board is still there
    verify_mismatch,  // what was read back differs from what was meant
    output,           // the saved file could not be written
    not_started,      // after a RAM load, the image's device did not come
    stopped,          // a signal asked the run to stop
    internal,         // an unexpected error inside the updater
};

// The word: "no-board", "verify-mismatch", ...
const char* failure_word(FailureClass failure);

#endif
