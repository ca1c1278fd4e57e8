// The log facility's headers come first, so that they compile on their own.
#include "log/logging.h"
#include "log/progress_line.h"
#include "sdk_base/log_options.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "library_uses.h"

namespace {

bool check(const char* what, bool holds) {
    std::printf("%s: %s\n", what, holds ? "ok" : "FAILED");
    return holds;
}

}  // namespace

int run_library_checks() {
    // Threshold and output set from code: the libraries' lines land in `log`.
    std::ostringstream log;
    Lumora::LogOptions options = Lumora::getLogOptions();
    options.setLevel(Lumora::LogLevel::Trace);
    options.setStream(log);
    Lumora::setLogOptions(options);

    LUMORA_LOG(Info) << "Board" << 3 << "ready";
    LUMORA_LOG(Debug) << "below the threshold";
    bool all = check("log", log.str() == "Board 3 ready \n");
    all &= check("progress", Lumora::renderProgressSummary("Flashing", 2048, std::chrono::milliseconds(1500), 0) ==
                                 "Flashing: 2.0 KiB in 1.5 s, every sector verified");
    all &= check("flash", use_flash_library(log));
    all &= check("eeprom", use_eeprom_library(log));
    all &= check("boot loader", use_boot_loader_library(log));
    all &= check("usb", use_usb_library());
    all &= check("board", use_board());
    return all ? 0 : 1;
}
