#ifndef LUMORA_SDK_BASE_LOG_OPTIONS_H
#define LUMORA_SDK_BASE_LOG_OPTIONS_H

// Stand-in for the process-wide log options of the SDK base library.

#include <iosfwd>

#include "sdk_base/log_level.h"

namespace Lumora {

class LogOptions {
public:
    // Info threshold, standard error, no level-name padding.
    LogOptions();

    LogLevel getLevel() const { return level_; }
    std::ostream& getStream() const { return *stream_; }
    bool isLevelPrefixPadding() const { return level_prefix_padding_; }

    void setLevel(LogLevel level) { level_ = level; }
    void setStream(std::ostream& stream) { stream_ = &stream; }
    void setLevelPrefixPadding(bool padding) { level_prefix_padding_ = padding; }

private:
    LogLevel level_;
    std::ostream* stream_;
    bool level_prefix_padding_;
};

// A copy of the current process-wide options. On first use the threshold
// comes from LUMORA_LOG_LEVEL (DEBUG, TRACE, INFO, WARNING or ERROR, any
// case); an unknown or missing value keeps Info.
LogOptions getLogOptions();

// Replaces the process-wide options: the threshold and output stream of a
// program's own, or of the updater's --verbose and --quiet.
void setLogOptions(const LogOptions& options);

}  // namespace Lumora

#endif
