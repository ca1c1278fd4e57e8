#ifndef LUMORA_SDK_BASE_LEVEL_NAME_H
#define LUMORA_SDK_BASE_LEVEL_NAME_H

#include <map>
#include <string>

#include "sdk_base/log_level.h"

namespace Lumora::detail {

// The two display names of each level. Built before main runs, released at
// exit; the log facility's prefixes and LUMORA_LOG_LEVEL both read them.
extern const std::map<LogLevel, std::string> levelNamesUpper;
extern const std::map<LogLevel, std::string> levelNamesTitle;

// The level's name from the table; with padding, blanks on the right up to
// the longest name of the table, so that columns line up.
std::string getLevelName(const LogLevel& level, const std::map<LogLevel, std::string>& names,
                         bool padding);

}  // namespace Lumora::detail

#endif
