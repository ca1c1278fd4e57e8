/*
 * Gathers characters in pending_ and passes them to the target only in sync. No put area is set
 * up, so single characters arrive through overflow and strings through xsputn.
 */
#include "sdk_base/concurrent_ostreambuf.h"

#include <mutex>

namespace Lumora::detail {
namespace {

// One mutex for all buffers, since several of them may share a target.
std::mutex& target_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

concurrent_ostreambuf::concurrent_ostreambuf(std::streambuf* target) : target_(target) {}

// Hands over text that was never flushed, so the target must outlive the buffer.
concurrent_ostreambuf::~concurrent_ostreambuf() { sync(); }

concurrent_ostreambuf::int_type concurrent_ostreambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    pending_.push_back(traits_type::to_char_type(ch));
    output_sentinel_ = true;
    return ch;
}

std::streamsize concurrent_ostreambuf::xsputn(const char_type* text, std::streamsize count) {
    if (count > 0) {
        pending_.append(text, static_cast<std::size_t>(count));
        output_sentinel_ = true;
    }
    return count;
}

int concurrent_ostreambuf::sync() {
    if (pending_.empty() || target_ == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(target_mutex());
    const auto size = static_cast<std::streamsize>(pending_.size());
    // The lock spans the write and the target's own flush. After a failure the text is dropped all
    // the same and -1 reported, so a later sync does not repeat it.
    const bool written = target_->sputn(pending_.data(), size) == size;
    const bool flushed = target_->pubsync() == 0;
    pending_.clear();
    return written && flushed ? 0 : -1;
}

}  // namespace Lumora::detail
