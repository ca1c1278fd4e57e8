#ifndef LUMORA_USB_PHASE_TIME_H
#define LUMORA_USB_PHASE_TIME_H

// Where a run spends its time with the board, told apart by what each request
// asks of it: waiting for the flash (status requests and the pauses between
// them), reading, erasing, writing, and reading back what was written
// (verifying). Each request sender times itself with a PhaseClock; the time
// is kept only on a thread that keeps a PhaseAccount, so a run that reports
// nothing measures nothing.

#include <array>
#include <chrono>
#include <cstddef>

namespace usb {

enum class Phase { waiting, reading, erasing, writing, verifying };
inline constexpr std::size_t phase_count = 5;

struct PhaseTimes {
    std::array<std::chrono::steady_clock::duration, phase_count> spent{};
    // How many requests (or pauses, while waiting) each phase took.
    std::array<unsigned long, phase_count> counted{};

    std::chrono::steady_clock::duration of(Phase phase) const { return spent[static_cast<std::size_t>(phase)]; }
};

// The calling thread's account from construction to destruction.
class PhaseAccount {
public:
    PhaseAccount();
    ~PhaseAccount();
    PhaseAccount(const PhaseAccount&) = delete;
    PhaseAccount& operator=(const PhaseAccount&) = delete;

    const PhaseTimes& times() const { return times_; }

private:
    friend class PhaseClock;
    friend const PhaseTimes* thread_phase_times();
    PhaseTimes times_;
    PhaseAccount* outer_;
};

// The calling thread's times so far; null without an account.
const PhaseTimes* thread_phase_times();

// Adds the time from construction to destruction to the thread's account
// under `phase`. A clock inside another adds nothing: the outer one counts
// that time, so the phases never overlap and add up to no more than the run.
class PhaseClock {
public:
    explicit PhaseClock(Phase phase);
    ~PhaseClock();
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

private:
    Phase phase_;
    bool counts_;
    std::chrono::steady_clock::time_point start_;
};

// While one is alive on the thread, a read counts as verifying: the read-back
// of what was just written, or a comparison of the flash with an image.
class VerifyingReads {
public:
    VerifyingReads();
    ~VerifyingReads();
    VerifyingReads(const VerifyingReads&) = delete;
    VerifyingReads& operator=(const VerifyingReads&) = delete;

private:
    bool outer_;
};

}  // namespace usb

#endif
