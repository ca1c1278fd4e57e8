// Preloaded into the updater by the bad-input tests, to see what the updater did
// that its output cannot show: each libusb entry point that starts using USB
// (context, device list, opening a device) is written as a line into the file
// LUMORA_OBSERVER_FILE when it is called, and "peak_rss_kib N", the process's
// peak memory, when the process exits normally. A run that aborts leaves no
// peak line.

#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char* line) {
    const char* path = std::getenv("LUMORA_OBSERVER_FILE");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::size_t length = std::strlen(line);
    if (write(fd, line, length) != static_cast<ssize_t>(length) || write(fd, "\n", 1) != 1) {
        std::perror("run_observer: write");
    }
    close(fd);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct PeakMemoryAtExit {
    ~PeakMemoryAtExit() {
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "peak_rss_kib %ld", usage.ru_maxrss);
            record(line);
        }
    }
} peak_memory_at_exit;

}  // namespace

extern "C" int libusb_init(libusb_context** context) {
    record("libusb_init");
    static const auto init = real<int (*)(libusb_context**)>("libusb_init");
    return init(context);
}

extern "C" ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    record("libusb_get_device_list");
    static const auto get_list = real<ssize_t (*)(libusb_context*, libusb_device***)>("libusb_get_device_list");
    return get_list(context, list);
}

extern "C" int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    record("libusb_open");
    static const auto open_device = real<int (*)(libusb_device*, libusb_device_handle**)>("libusb_open");
    return open_device(device, handle);
}

extern "C" libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, std::uint16_t vendor_id,
                                                                 std::uint16_t product_id) {
    record("libusb_open_device_with_vid_pid");
    static const auto open_by_ids =
        real<libusb_device_handle* (*)(libusb_context*, std::uint16_t, std::uint16_t)>(
            "libusb_open_device_with_vid_pid");
    return open_by_ids(context, vendor_id, product_id);
}
