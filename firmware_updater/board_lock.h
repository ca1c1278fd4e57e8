#ifndef LUMORA_FIRMWARE_UPDATER_BOARD_LOCK_H
#define LUMORA_FIRMWARE_UPDATER_BOARD_LOCK_H

// One board, one updater: two runs on the same board would interleave their
// erase, write and read requests and corrupt its flash. The lock is an
// exclusive flock(2) on a file named after the board's port path, so that
//   - the kernel drops it whenever the process ends, kill -9 included: a
//     stale lock never blocks a board (a file holding a process id would);
//   - it does not depend on the board's kernel driver state (claiming the
//     interface would: a run that detached or reset the board loses it);
//   - any user who may open the board may take it: the folder is shared and
//     world-writable, and any user may open the file read-only.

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
    int error = 0;  // 0 when held; EWOULDBLOCK when another process holds it; else why the file failed
    std::string file;
};

// /run/lock, or the folder named by LUMORA_LOCK_DIR (tests give each emulated
// bus its own, since their port paths repeat).
std::string lock_folder();

// Takes the lock of the board at `port` (a port path) without waiting.
LockAttempt lock_board(const std::string& port);

#endif
