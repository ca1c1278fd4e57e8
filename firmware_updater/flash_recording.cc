/*
 * Gathers the facts of one flash write or read-back into the record being filled. The constructor
 * snapshots this thread's erase and retry counters, and written() or read() later stores the
 * differences, so both must run on the same thread. With no record, they do nothing.
 */
#include "firmware_updater/flash_recording.h"

#include "firmware_updater/run_report.h"
#include "firmware_updater/sha256.h"
#include "usb/phase_time.h"
#include "usb/retries.h"

namespace {

// Zero when the thread keeps no phase times, so differences come out as zero too.
unsigned long erases_so_far() {
    const usb::PhaseTimes* times = usb::thread_phase_times();
    return times != nullptr ? times->counted[static_cast<std::size_t>(usb::Phase::erasing)] : 0;
}

}  // namespace

FlashRecording::FlashRecording(const FlashCmd& commands, std::uint64_t padded_bytes)
    : record_(filling_record()) {
    if (record_ == nullptr) {
        return;
    }
    const auto sector = static_cast<std::uint64_t>(commands.sector_size);
    const auto block = static_cast<std::uint64_t>(commands.erase_sector_size);
    const bool has_input = record_->input && record_->input->size;
    facts_.range_bytes = has_input ? *record_->input->size : padded_bytes;
    facts_.sectors = padded_bytes / sector;
    // Rounds up so that a partly covered block counts: 100000 bytes in 65536-byte blocks give 2.
    facts_.blocks = (padded_bytes + block - 1) / block;
    capture_.emplace(static_cast<std::size_t>(sector), facts_.range_bytes);
    erases_before_ = erases_so_far();
    retries_before_ = usb::retries_taken_on_this_thread();
}

std::optional<std::string> FlashRecording::readback_sha256() const {
    // Stays empty when the constructor found no record.
    if (!capture_) {
        return std::nullopt;
    }
    const auto range = capture_->range();
    if (!range) {
        return std::nullopt;
    }
    return sha256_hex(range->data(), range->size());
}

// Callers check record_ for null and set their own facts first, as the whole struct is copied
// here.
void FlashRecording::fill_common() {
    facts_.retried = static_cast<std::uint64_t>(usb::retries_taken_on_this_thread() - retries_before_);
    facts_.readback_sha256 = readback_sha256();
    record_->flash = facts_;
}

void FlashRecording::written(int bad_sectors, const FlashCmd::ChangedBlocks* blocks) {
    if (record_ == nullptr) {
        return;
    }
    // A negative count would wrap to a huge unsigned value.
    facts_.sectors_bad = bad_sectors > 0 ? static_cast<std::uint64_t>(bad_sectors) : 0;
    if (blocks != nullptr) {
        facts_.blocks_changed = blocks->changed;
        facts_.blocks_unerased = blocks->unerased;
        facts_.blocks_skipped = blocks->blocks - blocks->changed;
    } else {
        // Without block counts, erases since construction stand in: 7 before and 10 now give 3.
        facts_.blocks_changed = erases_so_far() - erases_before_;
    }
    if (bad_sectors > 0) {
        note_failure(FailureClass::verify_mismatch);
    }
    fill_common();
}

void FlashRecording::read(std::uint64_t differing) {
    if (record_ == nullptr) {
        return;
    }
    facts_.sectors_bad = differing;
    if (differing > 0) {
        note_failure(FailureClass::verify_mismatch);
    }
    fill_common();
}
