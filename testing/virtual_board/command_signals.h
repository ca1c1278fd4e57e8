#pragma once

#include <spawn.h>

namespace virtual_board {

// In a forked child before exec: every signal at its default action and none
// blocked, as a shell starts a command, whatever this process inherited (a
// test runner or CI may start it with SIGPIPE ignored or signals blocked).
void reset_signals_for_command();

// The same for posix_spawn: attributes that start the command with every signal at its
// default action and none blocked. `attributes` must be initialised.
void set_command_signals(posix_spawnattr_t& attributes);

}  // namespace virtual_board
