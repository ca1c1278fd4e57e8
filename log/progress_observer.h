#ifndef LUMORA_LOG_PROGRESS_OBSERVER_H
#define LUMORA_LOG_PROGRESS_OBSERVER_H

// What a long operation (flashing, verifying, reading back, a RAM load) tells
// the one watching it, in place of a log line per sector. An operation given
// an observer leaves its per-step Info lines out.

#include <cstdint>
#include <functional>

namespace Lumora {

struct ProgressObserver {
    // The bytes done so far, after each step.
    std::function<void(std::uint64_t bytesDone)> advanced;
    // Just before the operation writes a line of its own outside the log (the
    // boot loader's lines on standard output), so that a live line makes room.
    std::function<void()> interrupted;
    // A watcher that shows nothing on the terminal (the JSON progress events):
    // the operation logs its per-step lines as it does without an observer.
    bool keepsStepLines = false;
};

// For the operations: each tells the observer, when there is one.
inline void reportProgress(const ProgressObserver* observer, std::uint64_t bytesDone) {
    if (observer != nullptr && observer->advanced) {
        observer->advanced(bytesDone);
    }
}

inline void reportInterruption(const ProgressObserver* observer) {
    if (observer != nullptr && observer->interrupted) {
        observer->interrupted();
    }
}

}  // namespace Lumora

#endif
