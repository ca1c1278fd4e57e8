#ifndef LUMORA_LOG_LOGGING_H
#define LUMORA_LOG_LOGGING_H

// Call sites start a statement with one of these and feed it with <<:
//   LUMORA_LOG(Info) << "Found" << name << "device";
//   LUMORA_HAL_LOG(Error) << "Error read :" << libusb_error_name(result);
// The statement prints its line when the full expression ends.

#include "log/logging_operation.h"

#define LUMORA_LOG(level) \
    ::Lumora::makeLogStatement<::Lumora::LogLevel::level>(__FILE__, __LINE__, __PRETTY_FUNCTION__)

#define LUMORA_HAL_LOG(level) \
    ::Lumora::makeHalLogStatement<::Lumora::LogLevel::level>(__FILE__, __LINE__, __PRETTY_FUNCTION__)

#endif
