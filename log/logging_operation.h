/*
 * Builds one log line from a chain of insertions and sends it when the statement object is
 * destroyed. The constructor compares the statement's level with the threshold and, if it prints,
 * writes the thread's prefix and the formatted prefix into a private buffer over the log's stream.
 * Each item then goes to that buffer with a blank after it, and the destructor adds the newline
 * and flushes. An Error statement also hands its message to the thread's record before that flush.
 */
#ifndef LUMORA_LOG_LOGGING_OPERATION_H
#define LUMORA_LOG_LOGGING_OPERATION_H

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "sdk_base/log_level.h"
#include "log/prefix_format.h"
#include "sdk_base/concurrent_ostreambuf.h"
#include "sdk_base/log_options.h"
#include "sdk_base/thread_log.h"

namespace Lumora {

// Inserted into a statement, stops the blank that follows each item.
struct NoSeparator {};
inline constexpr NoSeparator noSeparator{};

// One log statement: one line, written when the statement ends.
template <LogLevel Level>
class LoggingOperation {
public:
    // Members are initialized in declaration order, so prefix_ is built from function and file
    // before these are moved away. A statement is enabled when its level is at or above the
    // threshold: Warning prints at threshold Info but not at Error.
    LoggingOperation(const LogOptions& options, const std::string& prefixFormat,
                     std::filesystem::path file, int line, std::string function)
        : buffer_(std::make_unique<detail::concurrent_ostreambuf>(options.getStream().rdbuf())),
          stream_(std::make_unique<std::ostream>(buffer_.get())),
          separator_(true),
          end_of_line_(true),
          enabled_(static_cast<std::int32_t>(options.getLevel()) <= static_cast<std::int32_t>(Level)),
          prefix_(detail::getLogPrefixFormatString<Level>(options.isLevelPrefixPadding(), prefixFormat,
                                                          file, line, function)),
          function_(std::move(function)),
          file_(std::move(file)),
          line_(line) {
        if (enabled_) {
            *stream_ << threadLinePrefix() << prefix_;
            // Marks where the caller's text begins. With thread prefix "1-1.3: " (7) and
            // "[HAL][ERROR] " (13) it is 20.
            message_start_ = buffer_->pending().size();
        }
    }

    // Leaves other with null pointers, so its insertions and its destructor write nothing and the
    // line ends once. The buffer is on the heap and keeps its address, so the moved stream still
    // points to it.
    LoggingOperation(LoggingOperation&& other) noexcept
        : buffer_(std::move(other.buffer_)),
          stream_(std::move(other.stream_)),
          separator_(other.separator_),
          end_of_line_(other.end_of_line_),
          enabled_(other.enabled_),
          prefix_(std::move(other.prefix_)),
          function_(std::move(other.function_)),
          file_(std::move(other.file_)),
          line_(other.line_),
          message_start_(other.message_start_) {}

    LoggingOperation(const LoggingOperation&) = delete;
    LoggingOperation& operator=(const LoggingOperation&) = delete;
    LoggingOperation& operator=(LoggingOperation&&) = delete;

    ~LoggingOperation() {
        if (stream_ && enabled_) {
            if constexpr (Level == LogLevel::Error) {
                // Must come before the flush, because message() reads text that is still pending.
                noteThreadError(message());
            }
            if (end_of_line_) {
                *stream_ << '\n';
            }
            stream_->flush();
        }
    }

    template <typename Item>
    LoggingOperation& operator<<(const Item& item) {
        if (!stream_ || !enabled_) {
            return *this;
        }
        // The sentinel shows whether this item wrote any characters. std::setw or std::hex write
        // none, so no blank follows them.
        buffer_->reset_output_sentinel();
        *stream_ << item;
        if (buffer_->get_output_sentinel() && separator_) {
            *stream_ << ' ';
        }
        return *this;
    }

    // std::endl and friends: applied as they are, with no separator.
    LoggingOperation& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        // std::endl is a template whose type the generic insertion cannot deduce; this overload
        // gives it one.
        if (stream_ && enabled_) {
            manipulator(*stream_);
        }
        return *this;
    }

    LoggingOperation& operator<<(NoSeparator) {
        // Affects later items only; a blank already written stays. It touches no stream, so it
        // works on disabled and moved-from statements too.
        separator_ = false;
        return *this;
    }

private:
    // The text after the prefixes, without the separator that ends it.
    std::string message() const {
        // A manipulator that flushed (std::endl) has sent the start already.
        const std::string& pending = buffer_->pending();
        std::string text = message_start_ <= pending.size() ? pending.substr(message_start_) : pending;
        // Trailing blanks and newlines that the caller inserted are dropped as well.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
            text.pop_back();
        }
        return text;
    }

    // Declaration order matters: the stream must go before its buffer.
    std::unique_ptr<detail::concurrent_ostreambuf> buffer_;
    std::unique_ptr<std::ostream> stream_;
    bool separator_;
    bool end_of_line_;
    bool enabled_;
    std::string prefix_;
    std::string function_;
    std::filesystem::path file_;
    int line_;
    std::size_t message_start_ = 0;
};

// Plain statement: no prefix.
template <LogLevel Level>
LoggingOperation<Level> makeLogStatement(std::filesystem::path file, int line, std::string function) {
    // An empty format holds no tokens, so the thread's prefix is the only text ahead of the
    // message.
    return LoggingOperation<Level>(getLogOptions(), std::string(), std::move(file), line,
                                   std::move(function));
}

// Hardware-layer statement: "[HAL][<LEVEL>] " prefix.
template <LogLevel Level>
LoggingOperation<Level> makeHalLogStatement(const std::string& file, int line, std::string function) {
    return LoggingOperation<Level>(getLogOptions(), detail::halLogPrefixFormat,
                                   std::filesystem::path(file), line, std::move(function));
}

}  // namespace Lumora

#endif
