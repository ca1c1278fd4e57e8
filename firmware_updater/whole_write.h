#ifndef LUMORA_FIRMWARE_UPDATER_WHOLE_WRITE_H
#define LUMORA_FIRMWARE_UPDATER_WHOLE_WRITE_H

#include <cstddef>

// Writes the `size` bytes at `data` to `fd`, again after a signal or a partial
// write (a full pipe); one write() wherever the system takes it whole. False,
// with errno set (ENOSPC for a write that moved nothing), when it cannot.
bool write_whole(int fd, const void* data, std::size_t size);

// write_whole, then fsync: true once the bytes are on disk; false, with errno
// set, when they may not be. What a shared file's appenders (the record, the
// serial number ledger) write under the lock below.
bool write_whole_and_sync(int fd, const void* data, std::size_t size);

// The exclusive flock() of `fd`, waited for, again after a signal. False, with
// errno set, when it cannot be had.
bool lock_exclusively(int fd);

#endif
