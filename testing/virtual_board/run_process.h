#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace virtual_board {

struct RunResult {
  int exit_status = -1;   // exit code; 128+signal when killed by a signal; -1 when it could not start
  bool timed_out = false; // killed (SIGKILL) because the timeout ran out
  std::string out;        // standard output
  std::string err;        // standard error
  // When each line of `err` arrived, as the lines of lines_of(err): for tests that
  // time what a program did from what it printed.
  std::vector<std::chrono::steady_clock::time_point> err_line_times;
};

// Where the program's standard error goes: a pipe read into `err`, or a pipe whose
// reader is gone before the program starts (every write fails with EPIPE, or
// raises SIGPIPE), as for `program 2>&1 | head -1` once head has ended.
enum class ErrorOutput { piped, reader_gone };

// Runs argv[0] (searched in PATH when it has no '/') with argv, standard input empty,
// and waits at most `timeout`. It starts with every signal at its default action and
// none blocked, as a shell starts a command. The child gets this process's environment without the
// emulation's own variables (UMOCKDEV_DIR, libumockdev-preload in LD_PRELOAD), so an
// emulated test can start the runner, which sets up its own bus.
RunResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      ErrorOutput error_output = ErrorOutput::piped);

// The terminal a program started by run_in_terminal finds.
struct TerminalSetting {
  unsigned short columns = 80;
  unsigned short rows = 24;
  std::optional<std::string> term = "xterm";  // TERM; none: unset
  // Typed at the keyboard once the screen shows `type_after`: "\x03" is Ctrl-C (the
  // terminal's interrupt character; Ctrl-\\ quits, Ctrl-Z suspends).
  std::string keys{};
  std::string type_after{};
};

// The same with a pseudo-terminal as standard input, output and error, as a
// program started from an interactive shell has: `err` is the screen, all
// that the program wrote on it, byte for byte (the terminal's output is raw,
// no newline becomes a carriage return and newline); `out` stays empty. The
// program is the terminal's session leader and foreground process group.
RunResult run_in_terminal(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const TerminalSetting& terminal = {});

// The text cut at each newline; a final newline ends the last line.
std::vector<std::string> lines_of(const std::string& text);

// Build and source folders as CTest passes them (LUMORA_BINARY_DIR, LUMORA_SOURCE_DIR);
// empty when unset.
std::string binary_dir();
std::string source_dir();

// binary_dir() + "/lumora-virtual-board".
std::string runner_path();

}  // namespace virtual_board
