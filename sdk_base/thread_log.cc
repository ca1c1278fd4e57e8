#include "sdk_base/thread_log.h"

#include <utility>

namespace Lumora {
namespace {

thread_local ThreadLog* current = nullptr;

}  // namespace

ThreadLog::ThreadLog(std::string linePrefix) : linePrefix_(std::move(linePrefix)), outer_(current) {
    current = this;
}

ThreadLog::~ThreadLog() { current = outer_; }

const std::string& threadLinePrefix() {
    static const std::string none;
    return current == nullptr ? none : current->linePrefix_;
}

// Each log of the thread keeps it: one opened inside another (a step of a
// board's work) must not hide the line from the board's own.
void noteThreadError(const std::string& message) {
    for (ThreadLog* log = current; log != nullptr; log = log->outer_) {
        if (log->firstError_.empty()) {
            log->firstError_ = message;
        }
    }
}

}  // namespace Lumora
