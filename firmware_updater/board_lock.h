#ifndef LUMORA_FIRMWARE_UPDATER_BOARD_LOCK_H
#define LUMORA_FIRMWARE_UPDATER_BOARD_LOCK_H

// One board, one updater: two runs on the same board would interleave their
// erase, write and read requests and corrupt its flash. The lock is an
// exclusive flock(2) on the board's own usbfs device node, so that
//   - only a user who may open the node can take it or stand in its way: the
//     udev rule keeps the node from every user but root and the board's
//     operator, where a lock file in a shared folder could be created, held
//     or replaced by anyone (and needs a folder the operator may write to);
//   - the kernel drops it whenever the process ends, kill -9 included;
//   - it does not depend on the board's kernel driver state (claiming the
//     interface would: a run that detached or reset the board loses it).
// The node is opened for writing, as libusb opens it: a user who may only
// read it may not use the board, so may not hold its lock either.

#include <string>

class BoardLock {
public:
    BoardLock() = default;
    explicit BoardLock(int fd) : fd_(fd) {}
    ~BoardLock();
    BoardLock(BoardLock&& other) noexcept;
    BoardLock& operator=(BoardLock&& other) noexcept;
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct LockAttempt {
    BoardLock lock;
    int error = 0;  // 0 when held; EWOULDBLOCK when another process holds it; else why the node did not open
};

// The usbfs node of the device at `address` on `bus`, as udev names it.
std::string usbfs_node(int bus, int address);

// Takes the lock of the board whose usbfs node is `node`, without waiting.
LockAttempt lock_board(const std::string& node);

#endif
