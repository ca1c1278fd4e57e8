/*
 * Takes the limit from the environment once, at construction, and keeps it in an atomic that set()
 * may replace while other threads read it.
 */
#include "usb/time_limit.h"

#include <cstdlib>

namespace usb {
namespace {

unsigned int from_environment(const char* variable, unsigned int default_ms, unsigned int largest_ms) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return default_ms;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // An empty string stops at `end == text`, and "50ms" at the leftover 'm'; the upper bound also
    // keeps the cast below from truncating.
    if (end == text || *end != '\0' || value == 0 || value > largest_ms) {
        return default_ms;
    }
    return static_cast<unsigned int>(value);
}

}  // namespace

TimeLimit::TimeLimit(const char* variable, unsigned int default_ms, unsigned int largest_ms)
    : default_ms_(default_ms), milliseconds_(from_environment(variable, default_ms, largest_ms)) {}

// Zero restores the built-in default, even if the environment had supplied another value;
// `largest_ms` does not bound values given here.
void TimeLimit::set(unsigned int milliseconds) { milliseconds_.store(milliseconds == 0 ? default_ms_ : milliseconds); }

}  // namespace usb
