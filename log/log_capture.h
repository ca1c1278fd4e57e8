#ifndef LUMORA_LOG_LOG_CAPTURE_H
#define LUMORA_LOG_LOG_CAPTURE_H

// Test support: while alive, log statements go to a string at the given
// threshold; the previous process-wide options come back afterwards.

#include <sstream>
#include <string>
#include <vector>

#include "sdk_base/log_options.h"

namespace Lumora {

class ScopedLogCapture {
public:
    explicit ScopedLogCapture(LogLevel threshold = LogLevel::Trace, bool padding = false)
        : saved_(getLogOptions()) {
        LogOptions options = saved_;
        options.setLevel(threshold);
        options.setStream(captured_);
        options.setLevelPrefixPadding(padding);
        setLogOptions(options);
    }
    ~ScopedLogCapture() { setLogOptions(saved_); }

    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::string text() const { return captured_.str(); }

    // The captured text cut at each newline; a final newline ends the last line.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(captured_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    void clear() { captured_.str(std::string()); }

private:
    LogOptions saved_;
    std::ostringstream captured_;
};

}  // namespace Lumora

#endif
