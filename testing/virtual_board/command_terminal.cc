#include "testing/virtual_board/command_terminal.h"

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace virtual_board {

int foreground_terminal() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (tcgetpgrp(fd) != getpgrp()) continue;
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    return fd;
  }
  return -1;
}

void hand_terminal_to(int terminal, pid_t command) {
  if (terminal < 0) return;
  setpgid(command, command);
  tcsetpgrp(terminal, command);
}

int await_command(int terminal, pid_t command) {
  int status = 0;
  for (;;) {
    if (waitpid(command, &status, terminal < 0 ? 0 : WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!WIFSTOPPED(status)) break;
    tcsetpgrp(terminal, getpgrp());
    // As the command stopped, so that the shell reports the job alike; SIGTTIN and SIGTTOU
    // are ignored here.
    raise(WSTOPSIG(status) == SIGTSTP ? SIGTSTP : SIGSTOP);
    // Continued: in the foreground (fg) the command gets the terminal again; in the
    // background (bg) it goes on without.
    if (tcgetpgrp(terminal) == getpgrp()) tcsetpgrp(terminal, command);
    kill(-command, SIGCONT);
  }
  if (terminal >= 0) tcsetpgrp(terminal, getpgrp());
  return status;
}

}  // namespace virtual_board
