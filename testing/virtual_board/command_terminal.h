#pragma once

#include <sys/types.h>

namespace virtual_board {

// A command started from an interactive shell through the runner should meet the terminal as
// it would without the runner: alone in the terminal's foreground process group, so that one
// Ctrl-C reaches it once (not also through the runner, which passes on signals sent to it),
// and Ctrl-Z stops the runner's whole job.

// The controlling terminal (one of descriptors 0, 1 and 2) when this process's group is in
// its foreground, as a shell leaves it for the job it runs; -1 when there is none. From then
// on this process ignores SIGTTOU and SIGTTIN, so that giving the terminal back from the
// background, or writing to it, never stops it.
int foreground_terminal();

// In the forked command before exec, and in the runner after the fork (whichever runs first
// does it): the command in a process group of its own, the terminal's foreground group.
void hand_terminal_to(int terminal, pid_t command);

// Waits for the command to end and gives the terminal back to this process's group. When
// the command is stopped (Ctrl-Z), the runner stops as well, as the shell's job; once
// continued in the foreground it gives the terminal back to the command and continues it.
// The wait status.
int await_command(int terminal, pid_t command);

}  // namespace virtual_board
