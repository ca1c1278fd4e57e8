#ifndef LUMORA_SDK_BASE_LOG_LEVEL_H
#define LUMORA_SDK_BASE_LOG_LEVEL_H

#include <cstdint>

namespace Lumora {

// A larger value is more severe; thresholds compare as signed integers.
enum class LogLevel : std::int32_t {
    Debug = 0,
    Trace = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

}  // namespace Lumora

#endif
