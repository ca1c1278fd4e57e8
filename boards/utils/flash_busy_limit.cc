/*
 * Keeps one process-wide limit on how long the flash may stay busy, and words the messages for
 * operations that end early. The getter, the setter and the loss text all go through the same
 * setting object, so a changed limit also shows in later messages.
 */
#include "boards/utils/flash_busy_limit.h"

#include "log/logging.h"
#include "usb/stop_request.h"
#include "usb/time_limit.h"

namespace {

constexpr unsigned int default_limit_ms = 30000;
constexpr unsigned int largest_limit_ms = 600000;

// Built on the first call, so no other static initializer can reach it too early.
usb::TimeLimit& limit_setting() {
    static usb::TimeLimit setting("LUMORA_FLASH_BUSY_LIMIT_MS", default_limit_ms, largest_limit_ms);
    return setting;
}

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string duration_text(unsigned int milliseconds) {
    // 30000 gives "30 s", but 1500 gives "1500 ms": whole division would drop the half second.
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms";
}

}  // namespace

unsigned int flash_busy_limit_ms() { return limit_setting().milliseconds(); }

void set_flash_busy_limit_ms(unsigned int milliseconds) { limit_setting().set(milliseconds); }

std::string describe_flash_link_loss(usb::LinkLoss loss) {
    std::string text = usb::describe(loss);
    // The limit is read now, not when the wait ended.
    if (loss == usb::LinkLoss::flash_busy) {
        text += " for more than " + duration_text(flash_busy_limit_ms());
    }
    return text;
}

void log_reading_stopped(const char* what, unsigned long sector, unsigned long done, unsigned long count) {
    LUMORA_HAL_LOG(Error) << Lumora::noSeparator << what << " stopped by " << usb::signal_name(usb::stop_signal())
                          << " at sector " << sector << ", " << done << " of " << count
                          << " sectors read; run the same command again";
}
