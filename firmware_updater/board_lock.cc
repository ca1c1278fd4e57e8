#include "firmware_updater/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

constexpr mode_t readable_by_all = 0644;
constexpr int open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The file of another user in a sticky folder must be opened without O_CREAT:
// with fs.protected_regular the kernel refuses O_CREAT on it even when the
// file exists. A new file is made readable by all whatever the umask, so
// that the next user can open it in turn.
int open_lock_file(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), open_flags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        fd = ::open(path.c_str(), open_flags | O_CREAT | O_EXCL, readable_by_all);
        if (fd >= 0) {
            ::fchmod(fd, readable_by_all);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Another updater made it in between: open theirs.
    }
    return -1;
}

}  // namespace

BoardLock::~BoardLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

BoardLock::BoardLock(BoardLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BoardLock& BoardLock::operator=(BoardLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::string lock_folder() {
    const char* folder = std::getenv("LUMORA_LOCK_DIR");
    return folder != nullptr && *folder != '\0' ? folder : "/run/lock";
}

LockAttempt lock_board(const std::string& port) {
    LockAttempt attempt;
    attempt.file = lock_folder() + "/lumora_cx3_updater." + port + ".lock";
    const int fd = open_lock_file(attempt.file);
    if (fd < 0) {
        attempt.error = errno;
        return attempt;
    }
    BoardLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        attempt.error = errno;
        return attempt;
    }
    attempt.lock = std::move(lock);
    return attempt;
}
