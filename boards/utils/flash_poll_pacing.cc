#include "boards/utils/flash_poll_pacing.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int pause_share = 20;  // of the time waited: 5%
constexpr PollDuration timer_slack = std::chrono::microseconds(50);
// Of the last busy time: the first request comes when seven eighths of it have passed.
constexpr int first_poll_eighths = 7;
// A chip's busy times vary (by up to twice the typical one): the shortest of
// the last few is what the next is unlikely to undercut. The last one alone,
// when long, would have the next, short one seen late by most of the difference.
constexpr std::size_t busy_times_kept = 4;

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

// The last busy times of each kind, the latest last, shared by the boards
// that one run flashes at once (their chips are of one model).
struct BusyTimes {
    std::mutex mutex;
    std::map<std::uint8_t, std::deque<PollDuration>> last;
};

BusyTimes& busy_times() {
    static BusyTimes times;
    return times;
}

}  // namespace

PollDuration pause_between_polls(PollDuration waited) {
    const PollDuration pause = waited / pause_share;
    return pause < timer_slack ? PollDuration::zero() : pause;
}

PollDuration first_poll_delay(BusyKind kind, PollDuration limit) {
    BusyTimes& times = busy_times();
    const std::lock_guard lock(times.mutex);
    const auto last = times.last.find(kind.request);
    const PollDuration expected =
        last != times.last.end() ? *std::min_element(last->second.begin(), last->second.end()) : kind.typical;
    const PollDuration delay = std::min(expected * first_poll_eighths / 8, limit);
    return delay < timer_slack ? PollDuration::zero() : delay;
}

void record_busy_time(BusyKind kind, PollDuration took) {
    BusyTimes& times = busy_times();
    const std::lock_guard lock(times.mutex);
    std::deque<PollDuration>& last = times.last[kind.request];
    last.push_back(took);
    if (last.size() > busy_times_kept) {
        last.pop_front();
    }
}

const FlashPollClock& flash_poll_clock() { return clock_setting(); }

void set_flash_poll_clock(FlashPollClock clock) {
    clock_setting() = clock.now && clock.pause ? std::move(clock) : steady_clock();
    BusyTimes& times = busy_times();
    const std::lock_guard lock(times.mutex);
    times.last.clear();
}
