/*
 * Holds the two tables of level names and looks a level up in whichever table the caller passes,
 * padding the name on request.
 */
#include "sdk_base/level_name.h"

#include <algorithm>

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

std::string getLevelName(const LogLevel& level, const std::map<LogLevel, std::string>& names,
                         bool padding) {
    // A level missing from the table gives an empty name, which padding turns into blanks alone.
    auto found = names.find(level);
    std::string name = found == names.end() ? std::string() : found->second;
    if (padding) {
        std::size_t widest = 0;
        for (const auto& entry : names) {
            widest = std::max(widest, entry.second.size());
        }
        // The width depends on the table passed: with WARNING as its longest name it is 7, so INFO
        // gains three blanks.
        name.resize(std::max(widest, name.size()), ' ');
    }
    return name;
}

}  // namespace Lumora::detail
