#ifndef LUMORA_FIRMWARE_UPDATER_FRONT_END_LOG_H
#define LUMORA_FIRMWARE_UPDATER_FRONT_END_LOG_H

#include "log/logging.h"

// The front end's statements are plain and all speak for the entry point,
// whichever helper of it writes them.
#define UPDATER_LOG(level) \
    ::Lumora::makeLogStatement<::Lumora::LogLevel::level>(__FILE__, __LINE__, "int main(int, char**)")

#endif
