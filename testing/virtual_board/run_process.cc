#include "testing/virtual_board/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testing/virtual_board/command_signals.h"

extern char** environ;

namespace virtual_board {

namespace {

// Every entry of LD_PRELOAD but the umockdev preload library.
std::string preload_without_umockdev(const char* value) {
  std::string kept;
  std::string list = value;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(": ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    if (!entry.empty() && entry.find("libumockdev-preload") == std::string::npos) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    start = end + 1;
  }
  return kept;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string variable = *entry;
    if (variable.rfind("UMOCKDEV_DIR=", 0) == 0) continue;
    if (variable.rfind("LD_PRELOAD=", 0) == 0) {
      std::string kept = preload_without_umockdev(variable.c_str() + 11);
      if (kept.empty()) continue;
      variable = "LD_PRELOAD=" + kept;
    }
    variables.push_back(variable);
  }
  return variables;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// Reads what is there; false once the pipe is closed. `line_times`, when given,
// gets the arrival time of each line that this read ended, and of a last line
// without newline at the end.
bool drain(int fd, std::string& into, std::vector<std::chrono::steady_clock::time_point>* line_times = nullptr) {
  char chunk[4096];
  ssize_t got = read(fd, chunk, sizeof chunk);
  const auto now = std::chrono::steady_clock::now();
  if (got > 0) {
    into.append(chunk, static_cast<size_t>(got));
    if (line_times) line_times->insert(line_times->end(), static_cast<size_t>(std::count(chunk, chunk + got, '\n')), now);
  }
  const bool open = got > 0 || (got < 0 && errno == EINTR);
  if (!open && line_times && !into.empty() && into.back() != '\n') line_times->push_back(now);
  return open;
}

// What a shell reports for a command it cannot run.
constexpr int kCannotRun = 127;

// Starts the program with standard input empty and its output into the two pipe ends,
// without forking: a test process may hold some hundred MiB of board memories, and
// fork would copy their page tables and make every later write to them a page fault
// for as long as the child has not yet run exec. The child's pid; -kCannotRun when the
// program itself cannot be run (a failed exec, which the child used to report), -1 when
// no child could be made.
pid_t spawn(std::vector<char*>& argv, std::vector<char*>& environment, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  set_command_signals(attributes);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) return pid;
  return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR ? -kCannotRun : -1;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for the child whose output has closed, until the deadline, and sets
// the exit status (killing it when the deadline passes).
void await_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, RunResult& result) {
  int wait_status = 0;
  if (!result.timed_out) {
    // Output closed; the child may still be exiting (or may have handed its output on).
    while (waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        break;
      }
      usleep(1000);
    }
  }
  if (result.timed_out) waitpid(pid, &wait_status, 0);
  result.exit_status = exit_status_of(wait_status);
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      ErrorOutput error_output) {
  RunResult result;
  if (argv.empty()) return result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = child_environment();
  std::vector<char*> arg_pointers = pointers(arguments);
  std::vector<char*> env_pointers = pointers(environment);
  bool err_open = true;
  if (error_output == ErrorOutput::reader_gone) {
    close(err_pipe[0]);
    err_open = false;
  }

  const pid_t pid = spawn(arg_pointers, env_pointers, out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    if (err_open) close(err_pipe[0]);
    if (pid == -kCannotRun) result.exit_status = kCannotRun;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  bool out_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    fds[0].fd = out_open ? out_pipe[0] : -1;
    fds[1].fd = err_open ? err_pipe[0] : -1;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) out_open = drain(out_pipe[0], result.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) err_open = drain(err_pipe[0], result.err, &result.err_line_times);
  }
  close(out_pipe[0]);
  if (error_output == ErrorOutput::piped) close(err_pipe[0]);
  await_exit(pid, deadline, result);
  return result;
}

RunResult run_in_terminal(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const TerminalSetting& terminal) {
  RunResult result;
  if (argv.empty()) return result;
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = child_environment();
  // The terminal's type is the test's, not whatever the test itself runs under.
  std::erase_if(environment, [](const std::string& variable) { return variable.rfind("TERM=", 0) == 0; });
  if (terminal.term) environment.push_back("TERM=" + *terminal.term);
  std::vector<char*> arg_pointers = pointers(arguments);
  std::vector<char*> env_pointers = pointers(environment);
  termios raw{};
  raw.c_cflag = CS8 | CREAD | CLOCAL;
  // Input is raw too, but for the keys that signal the foreground process group.
  raw.c_lflag = ISIG;
  raw.c_cc[VINTR] = 0x03;
  raw.c_cc[VQUIT] = 0x1C;
  raw.c_cc[VSUSP] = 0x1A;
  cfsetispeed(&raw, B38400);
  cfsetospeed(&raw, B38400);
  winsize size{};
  size.ws_row = terminal.rows;
  size.ws_col = terminal.columns;

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, &size);
  if (pid == 0) {
    reset_signals_for_command();
    execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  if (pid < 0) return result;

  // The terminal reads as closed (EIO) once every program holding it has ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd screen = {master, POLLIN, 0};
  bool typed = terminal.keys.empty();
  for (bool open = true; open;) {
    if (!typed && result.err.find(terminal.type_after) != std::string::npos) {
      typed = write(master, terminal.keys.data(), terminal.keys.size()) == static_cast<ssize_t>(terminal.keys.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&screen, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (screen.revents & (POLLIN | POLLHUP | POLLERR)) open = drain(master, result.err, &result.err_line_times);
  }
  close(master);
  await_exit(pid, deadline, result);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string binary_dir() {
  const char* value = std::getenv("LUMORA_BINARY_DIR");
  return value ? value : "";
}

std::string source_dir() {
  const char* value = std::getenv("LUMORA_SOURCE_DIR");
  return value ? value : "";
}

std::string runner_path() { return binary_dir() + "/lumora-virtual-board"; }

}  // namespace virtual_board
