#ifndef LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H
#define LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H

// How the status poller spaces its requests. A flash stays busy from well
// under a millisecond (a page program) to seconds (a 64 KiB erase at worst),
// and each status request is a control transfer and an SPI status read, on a
// link that several boards may share. A chip's busy times of one kind fall in
// a range that its last ones show, so the poller asks first near the low end
// of that range, then at even steps across it, and beyond it at the pacing
// for a chip slower than any seen: each pause a twentieth of the time waited,
// so that the end of a long busy time is seen at most about 5% of it late.
//
// Before a busy time of its kind has been seen, the poller asks at once, then
// at doubling times up to seven eighths of the datasheet's typical time, then
// at the pacing for a slower chip: a board whose firmware answers ready at
// once (or after a few requests) costs no sleeping, a real chip about fifteen
// requests for its first erase.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

using PollDuration = std::chrono::nanoseconds;

// The datasheet's typical busy times: a 64 KiB erase, a 256-byte page program.
inline constexpr PollDuration typical_erase_busy = std::chrono::milliseconds(150);
inline constexpr PollDuration typical_page_busy = std::chrono::microseconds(400);
// The steps between requests across the range of busy times (see BusyKind).
inline constexpr int erase_step_permille = 45;
inline constexpr int write_step_permille = 70;

// The pause before the next status request, the flash having answered busy
// for `waited`, beyond the busy times seen. None while it would be shorter
// than the kernel's timer slack (50 us), which would stretch it anyway: asking
// again at once costs no more.
PollDuration pause_between_polls(PollDuration waited);

// What keeps the flash busy: the bRequest that started it (erase and write
// requests differ between the command sets, as do their sizes), the
// datasheet's typical time for it, and the step between requests across the
// range of its busy times, in thousandths of their median. A request costs
// the same link time whatever it waits for, 25 times more of a 10 ms sector
// write than of a 250 ms erase: an erase's steps can be finer.
struct BusyKind {
    std::uint8_t request;
    PollDuration typical;
    int step_permille;
};

// When the requests of one wait come, counted from the end of the request
// that made the flash busy.
struct PollSchedule {
    bool learned = false;      // from busy times of its kind, else the datasheet's guess
    PollDuration first{};      // the first request
    PollDuration step{};       // between requests, up to `across`
    PollDuration across{};     // the end of the range of the busy times seen
    PollDuration sooner{};     // how much sooner than the first request a chip ready at it is taken to be
};

// The schedule for the next wait after a request of `kind`.
PollSchedule poll_schedule(BusyKind kind);
// The time of the request after one due at `due` that found the flash busy,
// `waited` having passed by its answer; never before `waited`.
PollDuration next_poll(const PollSchedule& schedule, PollDuration due, PollDuration waited);

// What the requests of one wait found, and the busy time learned from them.
class BusyTrace {
public:
    // The request due at `due` found the flash busy; `paused`: the poller
    // slept before it.
    void busy(PollDuration due, bool paused);
    // The request due at `due` found it ready: the wait's busy time for
    // `kind`'s next schedules.
    void ready(BusyKind kind, const PollSchedule& schedule, PollDuration due, bool paused) const;

private:
    std::optional<PollDuration> last_busy_;
    std::optional<PollDuration> unpaused_since_;  // the first of the requests sent at once, one after the other
};

// A busy time of `kind` that a wait saw (tests give their own), for its next schedules.
void record_busy_time(BusyKind kind, PollDuration took);

// The time the poller reads and the way it pauses.
struct FlashPollClock {
    std::function<PollDuration()> now;
    std::function<void(PollDuration)> pause;
};

// Sleeps until `when` on `clock`, unless that is less than the timer slack
// away; whether it slept.
bool pause_until(const FlashPollClock& clock, PollDuration when);

// The steady clock and a sleep, unless a test set its own.
const FlashPollClock& flash_poll_clock();
// For tests that run the poller on a clock of their own, in step with the
// board's; an empty clock goes back to the steady one. Busy times learned on
// the clock before are forgotten.
void set_flash_poll_clock(FlashPollClock clock);

#endif
