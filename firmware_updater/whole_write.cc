#include "firmware_updater/whole_write.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

bool write_whole(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_whole_and_sync(int fd, const void* data, std::size_t size) {
    return write_whole(fd, data, size) && ::fsync(fd) == 0;
}

bool lock_exclusively(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
