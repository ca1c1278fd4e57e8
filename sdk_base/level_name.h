#ifndef LUMORA_SDK_BASE_LEVEL_NAME_H
#define LUMORA_SDK_BASE_LEVEL_NAME_H

#include <map>
#include <string>

#include "log/log_level.h"

namespace Lumora::detail {

// The level's name from the table; with padding, blanks on the right up to
// the longest name of the table, so that columns line up.
std::string getLevelName(const LogLevel& level, const std::map<LogLevel, std::string>& names,
                         bool padding);

}  // namespace Lumora::detail

#endif
