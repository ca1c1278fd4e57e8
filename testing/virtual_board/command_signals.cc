/*
 * Gives a command default signal actions and an empty mask, either directly in a forked child or
 * through spawn attributes.
 */
#include "testing/virtual_board/command_signals.h"

#include <signal.h>

namespace virtual_board {

void reset_signals_for_command() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // The system refuses to change these two.
    if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  // Unblocked last, so a pending signal meets its default action.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void set_command_signals(posix_spawnattr_t& attributes) {
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores both sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace virtual_board
