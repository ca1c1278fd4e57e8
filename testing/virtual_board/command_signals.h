#pragma once

namespace virtual_board {

// In a forked child before exec: every signal at its default action and none
// blocked, as a shell starts a command, whatever this process inherited (a
// test runner or CI may start it with SIGPIPE ignored or signals blocked).
void reset_signals_for_command();

}  // namespace virtual_board
