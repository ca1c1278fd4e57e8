/*
 * Links each thread's live ThreadLog objects into a stack through outer_, where the innermost
 * gives the prefix and takes errors, so they must be destroyed on their own thread, newest first.
 */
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

void noteThreadError(const std::string& message) {
    if (current != nullptr && current->firstError_.empty()) {
        current->firstError_ = message;
    }
}

}  // namespace Lumora
