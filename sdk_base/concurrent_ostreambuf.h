#ifndef LUMORA_SDK_BASE_CONCURRENT_OSTREAMBUF_H
#define LUMORA_SDK_BASE_CONCURRENT_OSTREAMBUF_H

#include <streambuf>
#include <string>

namespace Lumora::detail {

// Collects what one log statement writes and hands it to the target in one
// piece at each flush, under a process-wide lock, so that statements written
// from several threads never interleave inside a line.
class concurrent_ostreambuf : public std::streambuf {
public:
    explicit concurrent_ostreambuf(std::streambuf* target);
    ~concurrent_ostreambuf() override;

    concurrent_ostreambuf(const concurrent_ostreambuf&) = delete;
    concurrent_ostreambuf& operator=(const concurrent_ostreambuf&) = delete;

    void reset_output_sentinel() { output_sentinel_ = false; }
    bool get_output_sentinel() const { return output_sentinel_; }
    // What the statement wrote since the last flush.
    const std::string& pending() const { return pending_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char_type* text, std::streamsize count) override;
    int sync() override;

private:
    std::streambuf* target_;
    std::string pending_;
    bool output_sentinel_ = false;
};

}  // namespace Lumora::detail

#endif
