/*
 * Puts a progress line and the process-wide log on one stream without mixing them. The constructor
 * saves the log options, then installs a stream whose buffer erases the live line before handing
 * text to the former buffer. The progress line itself writes to the saved stream, so erasing it
 * does not come back through that buffer. The destructor restores the saved options.
 */
#include "log/log_progress_line.h"

#include <streambuf>
#include <utility>

namespace Lumora {

// Passes the log's text on to where the log went before, erasing the live line
// ahead of it.
class LogProgressLine::ClearingBuffer : public std::streambuf {
public:
    ClearingBuffer(std::streambuf* target, ProgressLine& line) : target_(target), line_(line) {}

protected:
    // An eof argument carries no character, so it reports success and leaves the live line alone.
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        line_.clear();
        return target_->sputc(traits_type::to_char_type(ch));
    }

    std::streamsize xsputn(const char_type* text, std::streamsize count) override {
        line_.clear();
        return target_->sputn(text, count);
    }

    // A flush brings no text, so nothing is erased.
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    ProgressLine& line_;
};

LogProgressLine::LogProgressLine(std::string phase, std::uint64_t totalBytes, ProgressClock clock,
                                 TerminalColumns columns)
    : saved_(getLogOptions()),
      line_(saved_.getStream(), std::move(phase), totalBytes, std::move(clock), std::move(columns)),
      buffer_(std::make_unique<ClearingBuffer>(saved_.getStream().rdbuf(), line_)),
      stream_(buffer_.get()) {
    LogOptions options = saved_;
    options.setStream(stream_);
    setLogOptions(options);
}

// Runs before the members are destroyed, so the log stops using stream_ while it still exists.
LogProgressLine::~LogProgressLine() { setLogOptions(saved_); }

ProgressObserver LogProgressLine::observer() {
    return {[this](std::uint64_t bytesDone) { line_.update(bytesDone); }, [this] { line_.clear(); }};
}

void LogProgressLine::finish() { line_.finish(); }

void LogProgressLine::finish(int badSectors) { line_.finish(badSectors); }

}  // namespace Lumora
