#include "boards/utils/flash_poll_pacing.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "usb/phase_time.h"

namespace {

constexpr int pause_share = 20;  // of the time waited: 5%
constexpr PollDuration timer_slack = std::chrono::microseconds(50);
// Of the datasheet's typical time: the last of the doubling first requests.
constexpr int guess_eighths = 7;
// Enough busy times to show their range, few enough to follow a chip that
// warms up or wears.
constexpr std::size_t busy_times_kept = 32;
// Within the range: the first request at its tenth part (one busy time in ten
// comes sooner), the even steps up to its ninth tenth (beyond, the rare slow
// ones, at the pacing for a chip slower than any seen). A chip ready at the
// first request is taken for a step sooner. While fewer busy times than that
// are known, their range is narrower than the chip's: the first request at
// the twentieth part, and a chip ready at it taken for two steps sooner.
constexpr int low_percent = 10;
constexpr int low_percent_while_learning = 5;
constexpr int high_percent = 90;
constexpr int steps_sooner = 1;
constexpr int steps_sooner_while_learning = 2;
// A chip that repeats itself shows no range: steps of a hundredth of its
// time then, for its end to be seen within about 1% of it.
constexpr int fewest_steps_per_busy = 100;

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

PollDuration percentile(const std::vector<PollDuration>& sorted, int percent) {
    const std::size_t at = ((sorted.size() - 1) * static_cast<std::size_t>(percent) + 50) / 100;
    return sorted[at];
}

PollSchedule learned_schedule(BusyKind kind, std::vector<PollDuration> seen) {
    const bool learning = seen.size() < busy_times_kept;
    std::sort(seen.begin(), seen.end());
    const PollDuration low = percentile(seen, learning ? low_percent_while_learning : low_percent);
    const PollDuration high = percentile(seen, high_percent);
    const PollDuration median = percentile(seen, 50);
    // Half the range while it is narrow, so that a chip that repeats itself is
    // soon polled finely where it ends.
    const PollDuration by_range = std::max((high - low) / 2, median / fewest_steps_per_busy);
    const PollDuration step = std::max(std::min(median * kind.step_permille / 1000, by_range), timer_slack);
    return PollSchedule{true, low, step, high, step * (learning ? steps_sooner_while_learning : steps_sooner)};
}

}  // namespace

void record_busy_time(BusyKind kind, PollDuration took) {
    BusyTimes& times = busy_times();
    const std::lock_guard lock(times.mutex);
    std::deque<PollDuration>& last = times.last[kind.request];
    last.push_back(std::max(took, PollDuration::zero()));
    if (last.size() > busy_times_kept) {
        last.pop_front();
    }
}

PollDuration pause_between_polls(PollDuration waited) {
    const PollDuration pause = waited / pause_share;
    return pause < timer_slack ? PollDuration::zero() : pause;
}

PollSchedule poll_schedule(BusyKind kind) {
    std::vector<PollDuration> seen;
    {
        BusyTimes& times = busy_times();
        const std::lock_guard lock(times.mutex);
        const auto last = times.last.find(kind.request);
        if (last != times.last.end()) {
            seen.assign(last->second.begin(), last->second.end());
        }
    }
    if (seen.empty()) {
        return PollSchedule{false, PollDuration::zero(), timer_slack, kind.typical * guess_eighths / 8,
                            PollDuration::zero()};
    }
    return learned_schedule(kind, std::move(seen));
}

PollDuration next_poll(const PollSchedule& schedule, PollDuration due, PollDuration waited) {
    PollDuration next = waited + pause_between_polls(waited);
    if (!schedule.learned && due < schedule.across) {
        next = std::min(std::max(2 * due, schedule.step), schedule.across);
    } else if (schedule.learned && due < schedule.across) {
        next = due + schedule.step;
    }
    return std::max(next, waited);
}

void BusyTrace::busy(PollDuration due, bool paused) {
    if (paused || !unpaused_since_) {
        unpaused_since_ = due;
    }
    last_busy_ = due;
}

void BusyTrace::ready(BusyKind kind, const PollSchedule& schedule, PollDuration due, bool paused) const {
    if (!last_busy_) {
        // Ready at the first request, the chip may have been ready for long:
        // taken for sooner, the range soon reaches down to a faster chip.
        record_busy_time(kind, due - schedule.sooner);
    } else if (paused) {
        record_busy_time(kind, (*last_busy_ + due) / 2);
    } else {
        // Asked again at once, each time as soon as the last answer came: the
        // end came some time after the first of those requests, which the link
        // spaced, not the poller. Its middle would move the next first request
        // later by half a request each time for a board that answers busy a
        // number of times rather than for a time (as firmware that polls the
        // chip itself may), and never back.
        record_busy_time(kind, *unpaused_since_);
    }
}

bool pause_until(const FlashPollClock& clock, PollDuration when) {
    const PollDuration pause = when - clock.now();
    if (pause < timer_slack) {
        return false;
    }
    const usb::PhaseClock waiting(usb::Phase::waiting);
    clock.pause(pause);
    return true;
}

const FlashPollClock& flash_poll_clock() { return clock_setting(); }

void set_flash_poll_clock(FlashPollClock clock) {
    clock_setting() = clock.now && clock.pause ? std::move(clock) : steady_clock();
    BusyTimes& times = busy_times();
    const std::lock_guard lock(times.mutex);
    times.last.clear();
}
