/*
 * Keeps the one set of log options of the process. Readers get a copy and writers replace the
 * whole, both under the same mutex, so no caller sees a half-changed set.
 */
#include "sdk_base/log_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "sdk_base/level_name.h"

namespace Lumora {
namespace {

LogLevel level_from_environment() {
    const char* text = std::getenv("LUMORA_LOG_LEVEL");
    if (text == nullptr) {
        return LogLevel::Info;
    }
    std::string name(text);
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& [level, upper_case_name] : detail::levelNamesUpper) {
        if (name == upper_case_name) {
            return level;
        }
    }
    return LogLevel::Info;
}

std::mutex& options_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The environment is read on the first call only. Callers must hold options_mutex while they use
// the reference.
LogOptions& process_options() {
    static LogOptions options = [] {
        LogOptions initial;
        initial.setLevel(level_from_environment());
        return initial;
    }();
    return options;
}

}  // namespace

LogOptions::LogOptions() : level_(LogLevel::Info), stream_(&std::cerr), level_prefix_padding_(false) {}

LogOptions getLogOptions() {
    std::lock_guard<std::mutex> lock(options_mutex());
    return process_options();
}

void setLogOptions(const LogOptions& options) {
    std::lock_guard<std::mutex> lock(options_mutex());
    // Only the pointer to the stream is copied, so that stream must outlive its use for logging.
    process_options() = options;
}

}  // namespace Lumora
