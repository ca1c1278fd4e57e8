#include "usb/stop_request.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "usb/time_limit.h"

namespace usb {
namespace {

constexpr std::array<int, 3> stop_signals = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned int default_repeat_ms = 1000;

// Read by every thread that runs an operation (one per board with --all),
// written by the handler on whichever thread the signal lands: atomics, and
// lock-free ones, which a handler may store to.
std::atomic<int> requested_by = 0;
std::atomic<long long> first_signal_ns = 0;
std::atomic<long long> repeat_ns = 0;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

// The file a forced stop removes: a fixed buffer, since the handler may not
// allocate, written only while `file_named` is false.
std::array<char, 4096> file_to_remove{};
std::atomic<bool> file_named = false;

std::array<struct sigaction, stop_signals.size()> saved_actions{};

TimeLimit& repeat_setting() {
    static TimeLimit setting("LUMORA_SIGNAL_REPEAT_MS", default_repeat_ms, default_repeat_ms);
    return setting;
}

long long monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Appends `text` to the `size` bytes of `line`, as far as it has room.
template <std::size_t N>
void append(std::array<char, N>& line, std::size_t& size, const char* text) {
    while (*text != '\0' && size < line.size()) {
        line[size++] = *text++;
    }
}

// Only async-signal-safe calls here. The line goes out in one write, so that
// a line another thread writes meanwhile stays whole beside it.
[[noreturn]] void end_at_once(int signal_number) {
    std::array<char, 160> line{};
    std::size_t size = 0;
    append(line, size, "Stopped at once by a second ");
    append(line, size, signal_name(signal_number));
    append(line, size, ": the block or request in progress is unfinished; run the same command again\n");
    for (const char* text = line.data(); size > 0;) {
        const ssize_t written = ::write(STDERR_FILENO, text, size);
        if (written <= 0 && errno != EINTR) {
            break;
        }
        if (written > 0) {
            text += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    if (file_named.load()) {
        ::unlink(file_to_remove.data());
    }
    _exit(128 + signal_number);
}

void request_stop(int signal_number) {
    const int saved_errno = errno;
    const long long now = monotonic_ns();
    if (requested_by.load() == 0) {
        first_signal_ns.store(now);
        requested_by.store(signal_number);
    } else if (now - first_signal_ns.load() >= repeat_ns.load()) {
        end_at_once(signal_number);
    }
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

void set_signal_repeat_ms(unsigned int milliseconds) { repeat_setting().set(milliseconds); }

StopOnSignals::StopOnSignals() {
    requested_by.store(0);
    repeat_ns.store(static_cast<long long>(repeat_setting().milliseconds()) * 1000000LL);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // Reads and writes the signal lands in carry on (a log line being written
    // to a slow reader included): the operation itself decides where to stop.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        sigaction(stop_signals[i], nullptr, &saved_actions[i]);
        // Whoever started the run told it to ignore this one (nohup, `trap '' INT`).
        if (saved_actions[i].sa_handler != SIG_IGN) {
            sigaction(stop_signals[i], &action, nullptr);
        }
    }
}

StopOnSignals::~StopOnSignals() {
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        sigaction(stop_signals[i], &saved_actions[i], nullptr);
    }
    // Past its lifetime nothing asks to stop, a signal that came during it neither.
    requested_by.store(0);
}

void remove_on_forced_stop(const std::string& path) {
    file_named.store(false);
    if (path.empty() || path.size() >= file_to_remove.size()) {
        return;
    }
    std::memcpy(file_to_remove.data(), path.c_str(), path.size() + 1);
    file_named.store(true);
}

}  // namespace usb
