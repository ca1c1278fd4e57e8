#include "firmware_updater/process_setup.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace {

// Descriptors are given lowest first: filling them in order keeps each in its place.
void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
}

}  // namespace

void prepare_process() {
    open_closed_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
}
