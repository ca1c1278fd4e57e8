#ifndef LUMORA_USB_RETRIES_H
#define LUMORA_USB_RETRIES_H

// How often a step that failed on a flaky link is tried again (--retries), and
// how many retries the run took. A step is tried again only where that is safe:
// a whole erase block rewritten from memory, a read, an EEPROM write that reads
// back wrong, a boot loader request. A lost board and a stop are never retried;
// one request that got no answer is, once the board answers again.

#include <libusb.h>

#include <optional>
#include <string>

namespace usb {

// The most retries of one step: 0 (the default: every failure is final) to 10.
constexpr int most_retries = 10;
int retry_limit();
void set_retry_limit(int retries);

// The retries taken since the last reset: what the run's final line and its
// record report. Counted across the boards of a run.
int retries_taken();
void reset_retries_taken();
// The retries taken on the calling thread so far, never reset: a board's
// operation counts its own as the difference between its start and its end
// (every board of a run has a thread of its own).
int retries_taken_on_this_thread();

// Whether try `retry` (from 1) + 1 of `what`, which failed with `failure`,
// may start: a retry left, and the board not lost, except by one request that
// got no answer, which is then forgiven (the step's own check of the board
// comes next). When it may, the retry is counted and the text of its Warning
// line returned: "trying block 5 again (2 of 3): sector 83 read back other
// bytes", "the board did not answer" in place of `failure` when the last
// request ran out of time.
std::optional<std::string> retry_warning(libusb_device_handle* handle, int retry, const std::string& what,
                                         const std::string& failure);

// "1 retry", "2 retries".
std::string retries_text(int retries);

}  // namespace usb

#endif
