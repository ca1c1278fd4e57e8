// Table and calibration writers, the self-test, read-back and dumps.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <utility>
#include <string>

#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_cmd.h"
#include "boards/utils/number_file.h"
#include "log/logging.h"
#include "usb/link_state.h"
#include "usb/stop_request.h"

namespace {

// Reading stops once more sectors than this have failed.
constexpr long kMaxReadFailures = 10;
// Sectors in a dump without a range, whatever the sector size: 256 KiB with 256-byte sectors, 4
// MiB with 4096-byte ones.
constexpr long kDumpSectorCount = 1024;
// Ends read_sectors_until_blank when no sector carries the blank mark; otherwise only failures
// would end it.
constexpr long kMaxSectorsUntilBlank = 1000;
// Longer data is cut here without a note in the log: 1000 bytes give 62 full rows of 16 and one of
// 8.
constexpr std::size_t kMaxDumpBytes = 1000;

// A file that cannot be opened reads as no line at all: nothing appended.
void read_number_file(const std::string& path, std::vector<unsigned char>& data, long& count) {
    std::ifstream file(path);
    // Replaces count but appends to data, so two files read in turn lie back to back in one image.
    count = append_number_lines(file, data);
}

// Looks at the last two bytes only: FF FF or 00 00 is a mark, FF 00 is not. A sector too short to
// hold a mark counts as marked, which ends the read and keeps the indexing below in range.
bool ends_with_blank_mark(const std::vector<unsigned char>& sector) {
    if (sector.size() < 2) {
        return true;
    }
    const unsigned char last = sector[sector.size() - 1];
    const unsigned char before_last = sector[sector.size() - 2];
    return last == before_last && (last == 0x00 || last == 0xFF);
}

}  // namespace

// Makes one image of both files, the target words straight after the last index word. Three
// indexes and two targets give 20 bytes, padded to one 256-byte sector. A file that cannot be
// opened adds nothing and does not stop the other from being written.
int FlashCmd::flash_map(libusb_device_handle* handle, long start_sector, const std::string& index_path,
                        const std::string& target_path, int* errors) {
    std::vector<unsigned char> image;
    long indexes = 0;
    read_number_file(index_path, image, indexes);
    LUMORA_HAL_LOG(Trace) << indexes << "indexes read";
    long targets = 0;
    read_number_file(target_path, image, targets);
    LUMORA_HAL_LOG(Trace) << targets << "targets read";
    // Padding comes once, after both lists: done between them, it would push the targets to the
    // next sector boundary.
    pad_to_whole_sectors(image);
    LUMORA_HAL_LOG(Trace) << "Size to flash" << static_cast<long>(image.size());
    return flash_offset_sector(handle, image, static_cast<unsigned long>(start_sector), -1, errors);
}

// Writes the file's bytes as they are, without the line conversion of flash_map. An unreadable
// file ends the call with -1 before anything is sent.
int FlashCmd::flash_calib3d(libusb_device_handle* handle, long start_sector, const std::string& path,
                            int* errors) {
    auto file = read_image_file(path.c_str());
    if (!file) {
        return -1;
    }
    std::vector<unsigned char> image = std::move(*file);
    pad_to_whole_sectors(image);
    LUMORA_HAL_LOG(Trace) << "Size to flash" << static_cast<long>(image.size());
    return flash_offset_sector(handle, image, static_cast<unsigned long>(start_sector), -1, errors);
}

// The three switches work independently, in the order erase, write, read. A result of 0 means the
// test ran to its end, not that the flash is good: a mismatch shows only in *errors. It gives -1
// when the neighbours could not be read or saved, stopped after a signal, and board_lost when the
// link is gone.
int FlashCmd::flash_test(libusb_device_handle* handle, int* errors, bool erase, bool write, bool read) {
    std::vector<unsigned char> pattern(static_cast<std::size_t>(sector_size));
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        pattern[k] = static_cast<unsigned char>(k % 256);
    }
    LUMORA_HAL_LOG(Trace) << "Size to flash" << static_cast<long>(pattern.size());
    // The division rounds down to the erase sector that holds the test sector: 256 * 700 / 65536
    // gives 2, 4096 * 600 / 65536 gives 37.
    const std::uint32_t erase_index = static_cast<std::uint32_t>(sector_size) * static_cast<std::uint32_t>(test_sector) /
                                      static_cast<std::uint32_t>(erase_sector_size);
    LUMORA_HAL_LOG(Trace) << "Sector" << test_sector;

    long operation_errors = 0;
    if (erase) {
        // The test changes its own sector only: the rest of the erase sector is kept.
        const long block_first = static_cast<long>(erase_index) * (erase_sector_size / sector_size);
        // Every part starts out as kept; the next line exempts the test sector, at its position
        // within the block: 700 - 512 = 188, or 600 - 592 = 8.
        BlockRewrite block = kept_block(block_first);
        block.parts[static_cast<std::size_t>(test_sector - block_first)] = SectorPart::leave;
        // The neighbours are read before the erase, so the ends handled below leave the flash as
        // it was. Any other end goes on to the write step, where a lost link is caught.
        const RewriteEnd end = rewrite_block(handle, block, operation_errors, errors);
        if (end.how == RewriteEnd::How::unreadable || end.how == RewriteEnd::How::unsteady) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flash test not run, erase sector " << erase_index
                                  << " not erased: the sectors around sector " << test_sector
                                  << (end.how == RewriteEnd::How::unreadable ? " could not be read"
                                                                             : " read twice gave different data");
            return -1;
        }
        if (end.how == RewriteEnd::How::unsaved) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flash test not run, erase sector " << erase_index
                                  << " not erased: the sectors around sector " << test_sector
                                  << " could not be saved first: " << end.unsaved_because;
            return -1;
        }
        if (end.how == RewriteEnd::How::stopped) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flash test not run, stopped by "
                                  << usb::signal_name(usb::stop_signal()) << ": the flash is unchanged";
            return stopped;
        }
    }
    // Without the erase step this writes over whatever the sector holds. Programming NOR flash
    // only clears bits, so a sector full of zeros stays zero and the comparison below fails.
    if (write && !usb::link_lost(handle)) {
        write_sector_over_erased_offset(handle, test_sector, pattern, 0, operation_errors);
    }
    std::vector<unsigned char> read_back;
    // A write is read back even when no dump was asked for, since the comparison needs it. On a
    // lost link the read is skipped and read_ok stays false.
    const bool read_ok = (write || read) && !usb::link_lost(handle) &&
                         read_sector(handle, test_sector, read_back, operation_errors);
    // Covers a loss in any of the steps above. It has to come before the comparison, or an
    // unplugged board would be counted as bad flash.
    if (usb::link_lost(handle)) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flash test stopped at sector " << test_sector << ": "
                              << describe_flash_link_loss(usb::link_loss(handle));
        return board_lost;
    }
    if (read && read_ok) {
        dump_data(read_back);
    }
    if (write && (!read_ok || read_back != pattern)) {
        LUMORA_HAL_LOG(Warning) << "Bad flash";
        ++*errors;
    }
    return 0;
}

// Reads first_sector to last_sector, both included, in place of what data held. Failed sectors do
// not change the result: after more than kMaxReadFailures of them the loop ends early and still
// returns 0, so a caller sees it only in the size of data.
int FlashCmd::read_sectors(libusb_device_handle* handle, std::vector<unsigned char>& data, int first_sector,
                           long last_sector) {
    data.clear();
    long operation_errors = 0;
    std::vector<unsigned char> sector_data;
    for (long sector = first_sector; sector <= last_sector; ++sector) {
        read_sector(handle, static_cast<int>(sector), sector_data, operation_errors);
        // Checked before the append, so the sector that was lost adds no bytes. The difference in
        // the message counts the sectors before it: lost at 5 in a read of 2 to 11 is 3 of 10.
        if (usb::link_lost(handle)) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Reading stopped at sector " << sector << ", "
                                  << sector - first_sector << " of " << last_sector - first_sector + 1
                                  << " sectors read: " << describe_flash_link_loss(usb::link_loss(handle));
            return board_lost;
        }
        data.insert(data.end(), sector_data.begin(), sector_data.end());
        if (operation_errors > kMaxReadFailures) {
            break;
        }
    }
    return 0;
}

int FlashCmd::read_sectors(libusb_device_handle* handle, std::vector<unsigned char>& data) {
    return read_sectors(handle, data, 0, kDumpSectorCount - 1);
}

// Appends to data without clearing it, unlike read_sectors. The marked sector itself is included
// in the output.
int FlashCmd::read_sectors_until_blank(libusb_device_handle* handle, std::vector<unsigned char>& data,
                                       long first_sector) {
    long operation_errors = 0;
    std::vector<unsigned char> sector_data;
    for (long sector = first_sector; sector < first_sector + kMaxSectorsUntilBlank; ++sector) {
        read_sector(handle, static_cast<int>(sector), sector_data, operation_errors);
        if (usb::link_lost(handle)) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Reading stopped at sector " << sector << ", "
                                  << sector - first_sector << " sectors read: "
                                  << describe_flash_link_loss(usb::link_loss(handle));
            return board_lost;
        }
        data.insert(data.end(), sector_data.begin(), sector_data.end());
        if (ends_with_blank_mark(sector_data) || operation_errors > kMaxReadFailures) {
            break;
        }
    }
    return 0;
}

// Opening the file empties it before the first sector is read. What was read is written even when
// the board is lost halfway, and the result speaks of the reading alone, not of the file.
int FlashCmd::dump_flash_to_file(libusb_device_handle* handle, const char* path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<unsigned char> contents;
    const int result = read_sectors(handle, contents);
    if (file) {
        file.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    }
    return result;
}

void FlashCmd::dump_data(const std::vector<unsigned char>& data) {
    // One statement carries the whole dump, so the log prefix stands on the first row only.
    auto statement = LUMORA_HAL_LOG(Trace);
    statement << Lumora::noSeparator;
    const std::size_t count = std::min(data.size(), kMaxDumpBytes);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            statement << static_cast<long>(i) << " : ";
        }
        // Back to decimal after each byte, because the row offsets go through the same stream: the
        // second row starts with 16, not 10.
        statement << std::hex << static_cast<unsigned int>(data[i]) << std::dec << " ";
        // Bytes at a multiple of 4 are followed by one space, the others by two.
        if (i % 4 != 0) {
            statement << " ";
        }
        if (i % 16 == 15) {
            statement << std::endl;
        }
    }
}

// Hands the flash from sector 0 on to keep, in order and one sector at a time. Only sectors that
// arrived in full are handed over, so after any failure the receiver holds an unbroken beginning.
int FlashCmd::read_flash(libusb_device_handle* handle, std::uint64_t size, const ByteSink& keep,
                         const Lumora::ProgressObserver* progress) {
    LUMORA_HAL_LOG(Info) << "Size to read" << static_cast<long>(size);
    if (size == 0 || size > addressable_bytes()) {
        LUMORA_HAL_LOG(Error) << "Cannot read" << static_cast<long>(size) << "bytes: the flash has"
                              << static_cast<long>(addressable_bytes()) << "addressable bytes";
        return -1;
    }
    const auto sector_bytes = static_cast<std::uint64_t>(sector_size);
    // Rounded up, so a partly wanted last sector is still read: 1000 bytes in 256-byte sectors
    // take 4.
    const std::uint64_t count = (size + sector_bytes - 1) / sector_bytes;
    long operation_errors = 0;
    std::vector<unsigned char> sector_data;
    for (std::uint64_t sector = 0; sector < count; ++sector) {
        if (usb::stop_requested()) {
            log_reading_stopped("Reading", sector, sector, count);
            return stopped;
        }
        bool complete = read_sector(handle, static_cast<int>(sector), sector_data, operation_errors);
        // Retries happen before keep sees anything, so a sector read again is not handed over
        // twice. may_try_again decides how often.
        for (int retry = 1; !complete && may_try_again(handle, retry, "sector " + std::to_string(sector),
                                                       "it did not arrive in full");
             ++retry) {
            complete = read_sector(handle, static_cast<int>(sector), sector_data, operation_errors);
        }
        if (!complete) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Reading stopped at sector " << sector << ", " << sector
                                  << " of " << count << " sectors read: "
                                  << (usb::link_lost(handle) ? describe_flash_link_loss(usb::link_loss(handle))
                                                             : std::string("the sector did not arrive in full"));
            return usb::link_lost(handle) ? board_lost : -1;
        }
        // Cuts the last piece at size: for 1000 bytes the fourth sector ends at 1000 instead of
        // 1024, and keep gets 232 bytes.
        const std::uint64_t done = std::min(size, (sector + 1) * sector_bytes);
        if (!keep(sector_data.data(), static_cast<std::size_t>(done - sector * sector_bytes))) {
            return -1;
        }
        // Reported only after keep has accepted the piece, so progress does not run ahead of what
        // is stored.
        Lumora::reportProgress(progress, done);
    }
    return 0;
}
