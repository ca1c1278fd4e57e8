#ifndef LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H
#define LUMORA_BOARDS_UTILS_FLASH_POLL_PACING_H

// How the status poller spaces its requests. A flash stays busy from well
// under a millisecond (a page program) to seconds (a 64 KiB erase at worst),
// and each status request is a control transfer and an SPI status read, on a
// link that several boards may share. A chip takes about as long for one
// erase (or one write of a sector) as for the last ones: the poller therefore
// asks first when most of the time that the shortest of the last few busy
// periods of its kind took has passed (the datasheet's typical time before
// there was one), then
// waits in step with the time it has already waited: each pause is a
// twentieth of it, so that the end of a busy time that outlasts the guess is
// seen at most about 5% of the wait late.

#include <chrono>
#include <cstdint>
#include <functional>

using PollDuration = std::chrono::nanoseconds;

// The datasheet's typical busy times: a 64 KiB erase, a 256-byte page program.
inline constexpr PollDuration typical_erase_busy = std::chrono::milliseconds(150);
inline constexpr PollDuration typical_page_busy = std::chrono::microseconds(400);

// The pause before the next status request, the flash having answered busy
// for `waited`. None while it would be shorter than the kernel's timer slack
// (50 us), which would stretch it anyway: asking again at once costs no more.
PollDuration pause_between_polls(PollDuration waited);

// What keeps the flash busy: the bRequest that started it (erase and write
// requests differ between the command sets, as do their sizes) and the
// datasheet's typical time for it.
struct BusyKind {
    std::uint8_t request;
    PollDuration typical;
};

// How long after the request the first status request of its wait comes:
// seven eighths of the shortest of the last four busy times of its kind, or
// of its typical time before there was one; never beyond `limit`, and none
// below the kernel's timer slack, as between polls.
PollDuration first_poll_delay(BusyKind kind, PollDuration limit);
// The flash, asked `took` after a request of `kind`, answered ready.
void record_busy_time(BusyKind kind, PollDuration took);

// The time the poller reads and the way it pauses.
struct FlashPollClock {
    std::function<PollDuration()> now;
    std::function<void(PollDuration)> pause;
};

// The steady clock and a sleep, unless a test set its own.
const FlashPollClock& flash_poll_clock();
// For tests that run the poller on a clock of their own, in step with the
// board's; an empty clock goes back to the steady one. Busy times learned on
// the clock before are forgotten.
void set_flash_poll_clock(FlashPollClock clock);

#endif
