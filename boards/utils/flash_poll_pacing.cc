#include "boards/utils/flash_poll_pacing.h"

#include <thread>
#include <utility>

namespace {

constexpr int pause_share = 20;  // of the time waited: 5%
constexpr PollDuration timer_slack = std::chrono::microseconds(50);

FlashPollClock steady_clock() {
    return FlashPollClock{
        [] { return PollDuration(std::chrono::steady_clock::now().time_since_epoch()); },
        [](PollDuration pause) {
            if (pause > PollDuration::zero()) {
                std::this_thread::sleep_for(pause);
            }
        }};
}

FlashPollClock& clock_setting() {
    static FlashPollClock clock = steady_clock();
    return clock;
}

}  // namespace

PollDuration pause_between_polls(PollDuration waited) {
    const PollDuration pause = waited / pause_share;
    return pause < timer_slack ? PollDuration::zero() : pause;
}

const FlashPollClock& flash_poll_clock() { return clock_setting(); }

void set_flash_poll_clock(FlashPollClock clock) {
    clock_setting() = clock.now && clock.pause ? std::move(clock) : steady_clock();
}
