#ifndef LUMORA_LOG_LEVEL_NAMES_H
#define LUMORA_LOG_LEVEL_NAMES_H

#include <map>
#include <string>

#include "log/log_level.h"

namespace Lumora::detail {

// Built before main runs, released at exit.
extern const std::map<LogLevel, std::string> levelNamesUpper;
extern const std::map<LogLevel, std::string> levelNamesTitle;

// Prefix format of the hardware-layer statements.
extern const std::string halLogPrefixFormat;

}  // namespace Lumora::detail

#endif
