#ifndef LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H
#define LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H

// How the status poller spaces its requests. A flash stays busy from well
// under a millisecond (a page program) to seconds (a 64 KiB erase at worst),
// and nothing tells the host which: polled back to back, an erase costs
// thousands of status requests, each of them work for the link and the
// controller's firmware. The poller therefore asks at once and then waits in
// step with the time it has already waited: each pause is a twentieth of it,
// so the end of a busy time is seen at most about 5% of the wait late, and an
// erase costs tens of requests.

#include <chrono>
#include <functional>

using PollDuration = std::chrono::nanoseconds;

// The pause before the next status request, the flash having answered busy
// for `waited`. None while it would be shorter than the kernel's timer slack
// (50 us), which would stretch it anyway: asking again at once costs no more.
PollDuration pause_between_polls(PollDuration waited);

// The time the poller reads and the way it pauses.
struct FlashPollClock {
    std::function<PollDuration()> now;
    std::function<void(PollDuration)> pause;
};

// The steady clock and a sleep, unless a test set its own.
const FlashPollClock& flash_poll_clock();
// For tests that run the poller on a clock of their own, in step with the
// board's; an empty clock goes back to the steady one.
void set_flash_poll_clock(FlashPollClock clock);

#endif
