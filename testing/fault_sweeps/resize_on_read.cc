// Preloaded into the updater by the bad-input tests: right after the first read() of
// the file LUMORA_RESIZE_PATH returns, that file is cut or grown to LUMORA_RESIZE_TO
// bytes, as another program copying over it or truncating it would do mid-read.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using CheckedReadFunction = ssize_t (*)(int, void*, size_t, size_t);

std::atomic<bool> resized{false};

bool is_watched(int fd, const char* watched) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    char resolved[PATH_MAX];
    return realpath(watched, resolved) != nullptr && std::strcmp(target, resolved) == 0;
}

void resize_after_first_read(int fd) {
    const char* path = std::getenv("LUMORA_RESIZE_PATH");
    const char* size = std::getenv("LUMORA_RESIZE_TO");
    if (path == nullptr || size == nullptr || resized.load() || !is_watched(fd, path)) {
        return;
    }
    if (!resized.exchange(true)) {
        if (truncate(path, static_cast<off_t>(std::strtoll(size, nullptr, 10))) != 0) {
            std::perror("resize_on_read: truncate");
        }
    }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(fd, buffer, count);
    resize_after_first_read(fd);
    return got;
}

extern "C" ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
    static const auto real = reinterpret_cast<CheckedReadFunction>(dlsym(RTLD_NEXT, "__read_chk"));
    const ssize_t got = real(fd, buffer, count, buffer_size);
    resize_after_first_read(fd);
    return got;
}
