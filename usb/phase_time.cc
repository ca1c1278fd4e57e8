#include "usb/phase_time.h"

namespace usb {
namespace {

thread_local PhaseAccount* account = nullptr;
thread_local bool clock_running = false;
thread_local bool reads_verify = false;

}  // namespace

PhaseAccount::PhaseAccount() : outer_(account) { account = this; }

PhaseAccount::~PhaseAccount() { account = outer_; }

const PhaseTimes* thread_phase_times() { return account != nullptr ? &account->times_ : nullptr; }

PhaseClock::PhaseClock(Phase phase)
    : phase_(phase == Phase::reading && reads_verify ? Phase::verifying : phase),
      counts_(account != nullptr && !clock_running) {
    if (counts_) {
        clock_running = true;
        start_ = std::chrono::steady_clock::now();
    }
}

PhaseClock::~PhaseClock() {
    if (counts_) {
        clock_running = false;
        if (account != nullptr) {
            const auto index = static_cast<std::size_t>(phase_);
            account->times_.spent[index] += std::chrono::steady_clock::now() - start_;
            ++account->times_.counted[index];
        }
    }
}

VerifyingReads::VerifyingReads() : outer_(reads_verify) { reads_verify = true; }

VerifyingReads::~VerifyingReads() { reads_verify = outer_; }

}  // namespace usb
