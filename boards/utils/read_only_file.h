#ifndef LUMORA_BOARDS_UTILS_READ_ONLY_FILE_H
#define LUMORA_BOARDS_UTILS_READ_ONLY_FILE_H

#include <fcntl.h>
#include <unistd.h>

// An input file's descriptor, closed on every path out of the function that
// reads it.
class ReadOnlyFile {
public:
    // Opened without blocking so that a FIFO nobody writes to ends the run instead of
    // holding it; the reads themselves block as usual.
    explicit ReadOnlyFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
    }
    ~ReadOnlyFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

#endif
