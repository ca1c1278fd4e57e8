#include "usb/phase_time.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

unsigned long count_of(const usb::PhaseTimes& times, usb::Phase phase) {
    return times.counted[static_cast<std::size_t>(phase)];
}

TEST(PhaseTime, EachRequestCountsOnceInItsPhase) {
    const usb::PhaseAccount account;
    {
        const usb::PhaseClock writing(usb::Phase::writing);
        // A wait inside a write's own clock is the write's time, not counted again.
        const usb::PhaseClock waiting(usb::Phase::waiting);
    }
    {
        const usb::VerifyingReads verifying;
        const usb::PhaseClock reading(usb::Phase::reading);
    }
    { const usb::PhaseClock reading(usb::Phase::reading); }
    { const usb::PhaseClock erasing(usb::Phase::erasing); }
    const usb::PhaseTimes& times = account.times();
    EXPECT_EQ(count_of(times, usb::Phase::writing), 1u);
    EXPECT_EQ(count_of(times, usb::Phase::waiting), 0u);
    EXPECT_EQ(count_of(times, usb::Phase::verifying), 1u);
    EXPECT_EQ(count_of(times, usb::Phase::reading), 1u);
    EXPECT_EQ(count_of(times, usb::Phase::erasing), 1u);
    EXPECT_EQ(times.of(usb::Phase::waiting).count(), 0);
}

TEST(PhaseTime, NothingIsKeptWithoutAnAccount) {
    EXPECT_EQ(usb::thread_phase_times(), nullptr);
    { const usb::PhaseClock reading(usb::Phase::reading); }
    const usb::PhaseAccount account;
    EXPECT_EQ(usb::thread_phase_times(), &account.times());
    EXPECT_EQ(count_of(account.times(), usb::Phase::reading), 0u);
}

}  // namespace
