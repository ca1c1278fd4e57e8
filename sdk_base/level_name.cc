#include "sdk_base/level_name.h"

#include <algorithm>

namespace Lumora::detail {

std::string getLevelName(const LogLevel& level, const std::map<LogLevel, std::string>& names,
                         bool padding) {
    auto found = names.find(level);
    std::string name = found == names.end() ? std::string() : found->second;
    if (padding) {
        std::size_t widest = 0;
        for (const auto& entry : names) {
            widest = std::max(widest, entry.second.size());
        }
        name.resize(std::max(widest, name.size()), ' ');
    }
    return name;
}

}  // namespace Lumora::detail
