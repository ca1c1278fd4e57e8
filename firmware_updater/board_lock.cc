/*
 * Locks a board by opening its usbfs node and taking a flock on it. BoardLock owns the descriptor,
 * and closing it, on destruction or reassignment, releases the lock.
 */
#include "firmware_updater/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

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

std::string usbfs_node(int bus, int address) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    return node;
}

LockAttempt lock_board(const std::string& node) {
    LockAttempt attempt;
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        attempt.error = errno;
        return attempt;
    }
    // Owns fd before flock is tried, so a refused attempt closes it on return; errno is saved
    // before that close can change it.
    BoardLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        attempt.error = errno;
        return attempt;
    }
    attempt.lock = std::move(lock);
    return attempt;
}
