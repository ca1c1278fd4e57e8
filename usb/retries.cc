/*
 * Grants or refuses retries: retry_warning holds the retry number against a process-wide limit and
 * adds a granted one to two counts, one for the process and one for the calling thread.
 */
#include "usb/retries.h"

#include <algorithm>
#include <atomic>

#include "usb/link_state.h"

namespace usb {
namespace {

std::atomic<int> limit{0};
std::atomic<int> taken{0};
thread_local int taken_on_thread = 0;

}  // namespace

int retry_limit() { return limit.load(); }

// A value out of range is clamped, not refused: 12 becomes 10, -1 becomes 0.
void set_retry_limit(int retries) { limit.store(std::clamp(retries, 0, most_retries)); }

int retries_taken() { return taken.load(); }

void reset_retries_taken() { taken.store(0); }

int retries_taken_on_this_thread() { return taken_on_thread; }

std::optional<std::string> retry_warning(libusb_device_handle* handle, int retry, const std::string& what,
                                         const std::string& failure) {
    // With a limit of 2, retry 3 ends here, before anything is forgiven or counted.
    if (retry > retry_limit()) {
        return std::nullopt;
    }
    // Said before it is forgiven: the silence is what failed.
    const bool no_answer = link_loss(handle) == LinkLoss::no_answer;
    if (no_answer) {
        forgive_no_answer(handle);
    }
    // Checked after the forgiving, so that only a loss that outlasts it refuses the retry.
    if (link_lost(handle)) {
        return std::nullopt;
    }
    ++taken;
    ++taken_on_thread;
    return "trying " + what + " again (" + std::to_string(retry + 1) + " of " + std::to_string(retry_limit() + 1) +
           "): " + (no_answer ? std::string("the board did not answer") : failure);
}

std::string retries_text(int retries) { return std::to_string(retries) + (retries == 1 ? " retry" : " retries"); }

}  // namespace usb
