#ifndef LUMORA_SDK_BASE_THREAD_LOG_H
#define LUMORA_SDK_BASE_THREAD_LOG_H

// What the log does differently on one thread, where the process-wide options
// cannot say it: when several boards are served at once, each board's thread
// starts every line with the board's name for the reader ("1-1.2: "), and
// keeps its first Error line, which says why the board failed.

#include <string>

namespace Lumora {

class ThreadLog {
public:
    // From now until it is destroyed, the calling thread's lines start with
    // `linePrefix`.
    explicit ThreadLog(std::string linePrefix);
    ~ThreadLog();

    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    // The message of the first Error line logged on the thread since, without
    // any prefix (inside a log opened later too); empty when there was none.
    const std::string& firstError() const { return firstError_; }

private:
    friend const std::string& threadLinePrefix();
    friend void noteThreadError(const std::string& message);

    std::string linePrefix_;
    std::string firstError_;
    ThreadLog* outer_;
};

// The calling thread's line prefix; empty outside a ThreadLog.
const std::string& threadLinePrefix();

// For the log statements: an Error line's message, kept when it is the
// thread's first.
void noteThreadError(const std::string& message);

}  // namespace Lumora

#endif
