/*
 * Builds the line before taking the lock, so threads wait for each other only during the write and
 * their lines do not mix.
 */
#include "firmware_updater/json_lines.h"

#include <unistd.h>

#include <mutex>

#include "firmware_updater/whole_write.h"

std::string json_line(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void print_json_line(const nlohmann::ordered_json& object) {
    static std::mutex output;
    const std::string line = json_line(object);
    const std::lock_guard lock(output);
    write_whole(STDOUT_FILENO, line.data(), line.size());
}
