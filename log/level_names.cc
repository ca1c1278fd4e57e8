/*
 * Spells each log level in upper case and in title case; prefix formatting looks the names up by
 * level, so the order of the entries has no effect.
 */
#include "log/level_names.h"

namespace Lumora::detail {

const std::map<LogLevel, std::string> levelNamesUpper = {
    {LogLevel::Debug, "DEBUG"},
    {LogLevel::Trace, "TRACE"},
    {LogLevel::Info, "INFO"},
    {LogLevel::Warning, "WARNING"},
    {LogLevel::Error, "ERROR"},
};

const std::map<LogLevel, std::string> levelNamesTitle = {
    {LogLevel::Debug, "Debug"},
    {LogLevel::Trace, "Trace"},
    {LogLevel::Info, "Info"},
    {LogLevel::Warning, "Warning"},
    {LogLevel::Error, "Error"},
};

const std::string halLogPrefixFormat = "[HAL][<LEVEL>] ";

}  // namespace Lumora::detail
