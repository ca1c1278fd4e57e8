#ifndef LUMORA_USB_TIME_LIMIT_H
#define LUMORA_USB_TIME_LIMIT_H

// A time limit in milliseconds that a test can shorten: its default, or the
// value of an environment variable (read at the first use; for runs of the
// whole program), or a value set in the process (for tests that call the code
// directly). Zero is never a limit: it would mean "wait for ever" to libusb.

#include <atomic>

namespace usb {

class TimeLimit {
public:
    // `variable` is read once; a value that is not a number from 1 to
    // `largest_ms` is ignored.
    TimeLimit(const char* variable, unsigned int default_ms, unsigned int largest_ms);

    unsigned int milliseconds() const { return milliseconds_.load(); }
    // 0 goes back to the default.
    void set(unsigned int milliseconds);

private:
    unsigned int default_ms_;
    std::atomic<unsigned int> milliseconds_;
};

}  // namespace usb

#endif
