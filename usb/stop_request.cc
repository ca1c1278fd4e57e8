#include "usb/stop_request.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace usb {
namespace {

constexpr std::array<int, 3> stop_signals = {SIGINT, SIGTERM, SIGHUP};

// Read by every thread that runs an operation (one per board with --all),
// written by the handler on whichever thread the signal lands: an atomic, and
// a lock-free one, which a handler may store to.
std::atomic<int> requested_by = 0;
static_assert(std::atomic<int>::is_always_lock_free);

std::array<struct sigaction, stop_signals.size()> saved_actions{};

// Only async-signal-safe calls here. An operator who signals twice does not
// want the block finished.
void request_stop(int signal_number) {
    const int saved_errno = errno;
    if (requested_by.load() != 0) {
        _exit(128 + signal_number);
    }
    requested_by.store(signal_number);
    errno = saved_errno;
}

}  // namespace

int stop_signal() { return requested_by.load(); }

bool stop_requested() { return requested_by.load() != 0; }

int stop_exit_status() { return 128 + requested_by.load(); }

const char* signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

StopOnSignals::StopOnSignals() {
    requested_by.store(0);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // Reads and writes the signal lands in carry on: the operation itself
    // decides where to stop.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        sigaction(stop_signals[i], &action, &saved_actions[i]);
    }
}

StopOnSignals::~StopOnSignals() {
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        sigaction(stop_signals[i], &saved_actions[i], nullptr);
    }
    // Past its lifetime nothing asks to stop, a signal that came during it neither.
    requested_by.store(0);
}

}  // namespace usb
