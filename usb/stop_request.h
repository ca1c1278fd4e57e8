#ifndef LUMORA_USB_STOP_REQUEST_H
#define LUMORA_USB_STOP_REQUEST_H

// A request to stop, from SIGINT, SIGTERM or SIGHUP. Killed between the erase
// of a flash block and its writes, a run would leave a hole in the old
// contents; asked instead, the long operations finish the block or request
// they are in and end there, saying how far they got. Only while a
// StopOnSignals lives do those signals ask: without one (a program that uses
// the library on its own) nothing ever asks, and the signals act as they
// always do.

namespace usb {

// The signal that asked the run to stop, 0 while none has.
int stop_signal();
bool stop_requested();

// 128 + the number of the signal that asked, as a shell reports a process
// that a signal ended.
int stop_exit_status();

// "SIGINT", "SIGTERM" or "SIGHUP", for the line that says why a run stopped.
const char* signal_name(int signal_number);

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime: the first asks the run
// to stop, a second ends the process at once with status 128 + its number.
// The dispositions it found come back when it goes, and the request with it.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;
};

}  // namespace usb

#endif
