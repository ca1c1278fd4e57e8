#ifndef LUMORA_TESTING_FUZZ_FUZZ_OUTPUT_H
#define LUMORA_TESTING_FUZZ_FUZZ_OUTPUT_H

#include <fcntl.h>
#include <unistd.h>

#include <ostream>

#include "sdk_base/log_options.h"

// Every statement is still formatted, at the lowest threshold, but lands
// nowhere: millions of runs must not flood the terminal or the disk.
inline void discard_log_output() {
    static std::ostream nowhere(nullptr);
    Lumora::LogOptions options = Lumora::getLogOptions();
    options.setLevel(Lumora::LogLevel::Debug);
    options.setStream(nowhere);
    Lumora::setLogOptions(options);
}

// The RAM download prints its own lines; libFuzzer reports on standard error.
inline void discard_standard_output() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

#endif
