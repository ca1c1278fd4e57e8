#include "firmware_updater/json_lines.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

std::string json_line(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool write_whole(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void print_json_line(const nlohmann::ordered_json& object) {
    static std::mutex output;
    const std::string line = json_line(object);
    const std::lock_guard lock(output);
    write_whole(STDOUT_FILENO, line);
}
