#ifndef LUMORA_FIRMWARE_UPDATER_WHOLE_WRITE_H
#define LUMORA_FIRMWARE_UPDATER_WHOLE_WRITE_H

#include <cstddef>

// Writes the `size` bytes at `data` to `fd`, again after a signal or a partial
// write (a full pipe); one write() wherever the system takes it whole. False,
// with errno set (ENOSPC for a write that moved nothing), when it cannot.
bool write_whole(int fd, const void* data, std::size_t size);

#endif
