#ifndef LUMORA_USB_STOP_REQUEST_H
#define LUMORA_USB_STOP_REQUEST_H

// A request to stop, from SIGINT, SIGTERM or SIGHUP. Killed between the erase
// of a flash block and its writes, a run would leave a hole in the old
// contents; asked instead, the long operations finish the block or request
// they are in and end there, saying how far they got. Only while a
// StopOnSignals lives do those signals ask: without one (a program that uses
// the library on its own) nothing ever asks, and the signals act as they
// always do.

#include <string>

namespace usb {

// The signal that asked the run to stop, 0 while none has.
int stop_signal();
bool stop_requested();

// 128 + the number of the signal that asked, as a shell reports a process
// that a signal ended.
int stop_exit_status();

// "SIGINT", "SIGTERM" or "SIGHUP", for the line that says why a run stopped.
const char* signal_name(int signal_number);

// How long after the first stop signal another one is still the same request:
// one second, or LUMORA_SIGNAL_REPEAT_MS (1 to 1000, for tests). A supervisor
// that signals a process group while a wrapper in it passes the signal on
// delivers one stop twice within milliseconds; an operator who signals again
// a second or more later means "now". A value set here (0: back to the
// default) holds for the StopOnSignals made after it.
void set_signal_repeat_ms(unsigned int milliseconds);

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime: the first asks the run
// to stop, and so does any other within the repeat time; one after it ends the
// process at once with status 128 + its number, a line that says so, and
// without the file named to remove_on_forced_stop. A signal whose action is
// "ignore" when it is made (nohup, `trap '' INT`) stays ignored. The
// dispositions it found come back when it goes, and the request with it.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;
};

// The file that a process ended at once by a second signal removes (a save's
// temporary file), or none: one at a time, the last named; an empty path
// names none. Removing a file that is gone by then does no harm.
void remove_on_forced_stop(const std::string& path);

}  // namespace usb

#endif
