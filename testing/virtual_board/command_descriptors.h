#pragma once

#include <vector>

namespace virtual_board {

// The runner's command gets the descriptors that the runner was started with, and no
// others: standard output or error closed stays closed (even though the runner's own files
// and sockets, the preload library's among them, would take their numbers), and nothing of
// the runner's own leaks into it.

// First thing in main: the descriptors the runner was started with (as passed on when this
// is the runner started again under the preload library). Standard ones that are closed
// are held open on /dev/null from now on, so that nothing else takes their numbers; the
// runner's own messages go there.
std::vector<int> given_descriptors();

// Before the runner starts itself again: `given` passes on to the new program.
void pass_on_descriptors(const std::vector<int>& given);

// Before the command is started: every descriptor but `given` closes when it starts.
void close_others_on_exec(const std::vector<int>& given);

}  // namespace virtual_board
