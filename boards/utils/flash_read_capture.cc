/*
 * Copies full sector reads into the buffer of the innermost FlashReadCapture on the current
 * thread, which hands it out only while each sector's latest read was full.
 */
#include "boards/utils/flash_read_capture.h"

#include <algorithm>

namespace {

thread_local FlashReadCapture* capture = nullptr;

}  // namespace

// The flag count rounds up: 10000 bytes in 4096-byte sectors take three flags, the last sector
// filling just 1808 bytes.
FlashReadCapture::FlashReadCapture(std::size_t sector_size, std::uint64_t range_bytes)
    : sector_size_(sector_size),
      bytes_(static_cast<std::size_t>(range_bytes)),
      arrived_((bytes_.size() + sector_size - 1) / sector_size, false),
      outer_(capture) {
    capture = this;
}

// Captures nest, so they must end in reverse order, on the thread that made them.
FlashReadCapture::~FlashReadCapture() { capture = outer_; }

std::optional<std::vector<unsigned char>> FlashReadCapture::range() const {
    if (std::find(arrived_.begin(), arrived_.end(), false) != arrived_.end()) {
        return std::nullopt;
    }
    return bytes_;
}

void FlashReadCapture::note_sector_read(int sector, const unsigned char* data, int size) {
    if (capture == nullptr || sector < 0 || static_cast<std::size_t>(sector) >= capture->arrived_.size()) {
        return;
    }
    const auto index = static_cast<std::size_t>(sector);
    const bool whole = size >= 0 && static_cast<std::size_t>(size) == capture->sector_size_;
    // A short or failed reread clears the flag, so range() withholds the older bytes.
    capture->arrived_[index] = whole;
    if (whole) {
        const std::size_t offset = index * capture->sector_size_;
        const std::size_t count = std::min(capture->sector_size_, capture->bytes_.size() - offset);
        std::copy(data, data + count, capture->bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}
