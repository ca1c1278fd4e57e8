// What a writer keeps of an erase block it rewrites only in part.

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_cmd.h"

// Saves the sectors that share an erase block with new data, and puts them back after the erase.
// Two full passes over the range must agree byte for byte before `kept` is replaced; on either
// problem it stays as it was. The write-back derives its sector count from the size of `kept`, so
// it needs the same `first_sector` as the read.
FlashCmd::KeepProblem FlashCmd::read_sectors_to_keep(libusb_device_handle* handle, long first_sector, long count,
                                                     std::vector<unsigned char>& kept) {
    std::vector<unsigned char> reads[2];
    std::vector<unsigned char> sector_data;
    long errors = 0;
    for (auto& read : reads) {
        for (long i = 0; i < count; ++i) {
            if (!read_sector(handle, static_cast<int>(first_sector + i), sector_data, errors)) {
                return KeepProblem::unreadable;
            }
            read.insert(read.end(), sector_data.begin(), sector_data.end());
        }
    }
    if (reads[0] != reads[1]) {
        return KeepProblem::unsteady;
    }
    kept = std::move(reads[0]);
    return KeepProblem::none;
}

// Returns how many leading sectors are done, skipped ones included: if the third of five fails, 2.
// A result equal to the number kept means success.
long FlashCmd::write_back_kept(libusb_device_handle* handle, long first_sector, std::vector<unsigned char>& kept,
                               long& operation_errors, int* errors, SectorLine line) {
    const auto size = static_cast<std::size_t>(sector_size);
    const long count = static_cast<long>(kept.size() / size);
    for (long i = 0; i < count; ++i) {
        const std::size_t offset = static_cast<std::size_t>(i) * size;
        // The erase has already left 0xFF here, so such a sector needs no write.
        if (all_erased(kept, offset, size)) {
            continue;
        }
        if (!write_checked_sector(handle, static_cast<int>(first_sector + i), kept, offset, operation_errors, errors,
                                  line)) {
            return i;
        }
    }
    return count;
}
