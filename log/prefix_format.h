#ifndef LUMORA_LOG_PREFIX_FORMAT_H
#define LUMORA_LOG_PREFIX_FORMAT_H

#include <filesystem>
#include <string>
#include <utility>

#include "sdk_base/log_level.h"

namespace Lumora::detail {

// Prefix format of the hardware-layer statements. Built before main runs.
extern const std::string halLogPrefixFormat;

// Replaces the first occurrence of each token of the format, in this order:
// <Level>, <LEVEL>, <FILE>, <LINE>, <FUNCTION>, <DATETIME:strftime-format>.
std::string substitutePrefixTokens(LogLevel level, bool padding, std::string format,
                                   const std::filesystem::path& file, int line,
                                   const std::string& function);

template <LogLevel Level>
std::string getLogPrefixFormatString(bool padding, std::string format, std::filesystem::path file,
                                     int line, std::string function) {
    return substitutePrefixTokens(Level, padding, std::move(format), file, line, function);
}

}  // namespace Lumora::detail

#endif
