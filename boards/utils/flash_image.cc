// Writing an image from a start sector, checking one against the flash, and
// the serial record.

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <libusb.h>

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_cmd.h"
#include "boards/utils/flash_requests.h"
#include "boards/utils/image_file.h"
#include "log/logging.h"
#include "usb/link_state.h"
#include "usb/stop_request.h"

namespace {

// wIndex carries 16 bits: a higher index would wrap onto the start of the flash.
constexpr unsigned long kLastAddressableSector = FlashCmd::addressable_sectors - 1;

unsigned long sectors_in(std::size_t size, unsigned long sector_size) {
    return (size + sector_size - 1) / sector_size;
}

// Every sector the data touches, cut at `last_sector` unless it is negative.
unsigned long sectors_to_write(std::size_t data_size, unsigned long sector_size, unsigned long start_sector,
                               long last_sector) {
    const unsigned long count = sectors_in(data_size, sector_size);
    if (last_sector < 0) {
        return count;
    }
    const auto last = static_cast<unsigned long>(last_sector);
    if (last < start_sector) {
        return 0;
    }
    return std::min(count, last - start_sector + 1);
}

bool fits_in_flash(unsigned long start_sector, unsigned long count) {
    return count == 0 || (start_sector <= kLastAddressableSector && count - 1 <= kLastAddressableSector - start_sector);
}

// The read-back matches only a full sector of data: a short last sector of
// the data is compared against nothing beyond the data, and so never matches.
bool matches_data(const std::vector<unsigned char>& read_back, const std::vector<unsigned char>& data,
                  std::size_t offset, std::size_t sector_size) {
    const std::size_t available = std::min(sector_size, data.size() - offset);
    const auto written = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return available == sector_size && read_back.size() == sector_size &&
           std::equal(read_back.begin(), read_back.end(), written);
}

enum class SectorCheck { holds, differs, board_lost };

// The one rule of every read-back: `sector` read into `read_back` and compared
// with the sector of `data` at `offset`. A sector that did not arrive in full is
// not known to hold the data: zeros in place of what did not arrive would match
// the zero padding of an image (and never read as erased). Nothing is read once
// the board is lost.
SectorCheck check_sector(FlashCmd& commands, libusb_device_handle* handle, int sector,
                         const std::vector<unsigned char>& data, std::size_t offset, long& errors,
                         std::vector<unsigned char>& read_back,
                         FlashCmd::ReadFailure failure = FlashCmd::ReadFailure::error) {
    const bool complete =
        !usb::link_lost(handle) && commands.read_sector(handle, sector, read_back, errors, failure);
    if (usb::link_lost(handle)) {
        return SectorCheck::board_lost;
    }
    const bool holds =
        complete && matches_data(read_back, data, offset, static_cast<std::size_t>(commands.sector_size));
    return holds ? SectorCheck::holds : SectorCheck::differs;
}

SectorCheck check_sector(FlashCmd& commands, libusb_device_handle* handle, int sector,
                         const std::vector<unsigned char>& data, std::size_t offset, long& errors) {
    std::vector<unsigned char> read_back;
    return check_sector(commands, handle, sector, data, offset, errors, read_back);
}

// What an erase block needs before it holds the image. Under a rule that
// erases only where it must: a sector that differs from the image but reads
// all 0xFF is programmed as it is (only such a sector: some flashes limit how
// often a page may be programmed between erases), and the first sector that
// differs and holds anything else settles it: the block is erased and written.
struct BlockSurvey {
    SectorCheck outcome = SectorCheck::holds;  // holds: nothing to write; board_lost
    bool needs_erase = false;
    std::vector<bool> blank_to_write;  // by sector of the block, when no erase is needed
};

// Reads the block's `count` sectors from `first` (of the image, from
// `start_sector` on) as far as the decision needs.
BlockSurvey survey_block(FlashCmd& commands, libusb_device_handle* handle, const std::vector<unsigned char>& data,
                         unsigned long start_sector, unsigned long first, unsigned long count, long& errors) {
    const auto size = static_cast<std::size_t>(commands.sector_size);
    BlockSurvey survey{.blank_to_write = std::vector<bool>(count, false)};
    std::vector<unsigned char> read_back;
    for (unsigned long i = 0; i < count; ++i) {
        // A read that fails counts as a difference: the block is rewritten and read back.
        const SectorCheck check = check_sector(commands, handle, static_cast<int>(start_sector + first + i), data,
                                               (first + i) * size, errors, read_back, FlashCmd::ReadFailure::warning);
        if (check == SectorCheck::board_lost) {
            return BlockSurvey{.outcome = SectorCheck::board_lost, .blank_to_write = {}};
        }
        if (check == SectorCheck::holds) {
            continue;
        }
        survey.outcome = SectorCheck::differs;
        if (!all_erased(read_back, 0, size)) {
            survey.needs_erase = true;
            return survey;
        }
        survey.blank_to_write[i] = true;
    }
    return survey;
}

// A written sector read back: "Bad flash" and one error in both counters when
// it differs. False when the board was lost on the way.
bool read_back_checked(FlashCmd& commands, libusb_device_handle* handle, int sector,
                       const std::vector<unsigned char>& data, std::size_t offset, long& operation_errors,
                       int* errors) {
    const SectorCheck check = check_sector(commands, handle, sector, data, offset, operation_errors);
    if (check == SectorCheck::differs) {
        LUMORA_HAL_LOG(Warning) << "Bad flash";
        ++operation_errors;
        ++*errors;
    }
    return check != SectorCheck::board_lost;
}

// Erases the erase sector that starts at `base_sector` and writes `image` over it,
// each sector read back. The serial writer's own way: its write failures are
// Warnings, it logs no "Write sector" line, and it awaits the status whether or
// not the write went through. Returns how many sectors were written and read back
// before the board was lost: all of them when it was not.
long rewrite_erase_sector(FlashCmd& commands, libusb_device_handle* handle, std::vector<unsigned char>& image,
                          long base_sector, int* errors) {
    const long size = commands.sector_size;
    const long sectors = commands.erase_sector_size / size;
    long operation_errors = 0;
    commands.erase_sector(handle, static_cast<int>(base_sector * size / commands.erase_sector_size), operation_errors);
    if (usb::link_lost(handle)) {
        return 0;
    }
    for (long i = 0; i < sectors; ++i) {
        const int index = static_cast<int>(base_sector + i);
        const auto offset = static_cast<std::size_t>(i * size);
        const int result = flash_requests::write_sector(handle, commands, index, image.data() + offset);
        if (result <= 0 && !usb::link_lost(handle)) {
            LUMORA_HAL_LOG(Warning) << "Error writing :" << libusb_error_name(result);
            ++operation_errors;
        }
        if (!usb::link_lost(handle) && !commands.wait_for_status(handle)) {
            ++operation_errors;
        }
        if (!read_back_checked(commands, handle, index, image, offset, operation_errors, errors)) {
            return i;
        }
    }
    return sectors;
}

// The stop line of a flash: every erase block before `next_erase` holds the new
// image, the rest of the flash what it held before. `done` says how the sectors
// before it came to hold the image: "written", or "done" when some were left as
// they were.
void log_flash_stop(unsigned long next_erase, unsigned long start_sector, unsigned long written,
                    unsigned long count, const char* done) {
    const char* signal = usb::signal_name(usb::stop_signal());
    if (written == 0) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flashing stopped by " << signal << " before erase block "
                              << next_erase << ", 0 of " << count << " sectors " << done
                              << ": the flash holds its old contents; run the same command again";
        return;
    }
    LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flashing stopped by " << signal << " after erase block "
                          << next_erase - 1 << ", " << written << " of " << count << " sectors " << done
                          << ": the flash holds the new image from sector " << start_sector
                          << " up to sector " << start_sector + written - 1
                          << " and its old contents after it; run the same command again";
}

}  // namespace

std::optional<std::vector<unsigned char>> FlashCmd::read_image_file(const char* path, long skip) const {
    const auto size = static_cast<std::size_t>(sector_size);
    const std::size_t flash_bytes = (kLastAddressableSector + 1) * size;
    const auto skipped = static_cast<std::size_t>(std::max(skip, 0L));
    auto result = ::read_image_file(path, flash_bytes + skipped, size);
    if (const auto* error = std::get_if<ImageFileError>(&result)) {
        if (error->problem == ImageFileProblem::too_large) {
            LUMORA_HAL_LOG(Error) << "Image does not fit in the flash:" << path << "is larger than"
                                  << static_cast<long>(flash_bytes) << "bytes," << kLastAddressableSector + 1
                                  << "sectors of" << sector_size << "bytes";
            return std::nullopt;
        }
        LUMORA_HAL_LOG(Error) << describe_image_file_error(path, *error);
        LUMORA_HAL_LOG(Error) << "Unable to read" << path;
        return std::nullopt;
    }
    auto& image = std::get<std::vector<unsigned char>>(result);
    image.erase(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, image.size())));
    if (image.empty()) {
        LUMORA_HAL_LOG(Error) << "Unable to read" << path;
        return std::nullopt;
    }
    return std::move(image);
}

int FlashCmd::flash(libusb_device_handle* handle, const char* path, unsigned long start_sector, long last_sector,
                    long skip, int* errors) {
    auto image = read_image_file(path, skip);
    if (!image) {
        return -1;
    }
    return flash(handle, std::move(*image), start_sector, last_sector, errors);
}

int FlashCmd::flash(libusb_device_handle* handle, std::vector<unsigned char> image, unsigned long start_sector,
                    long last_sector, int* errors, const Lumora::ProgressObserver* progress) {
    pad_to_whole_sectors(image);
    LUMORA_HAL_LOG(Info) << "Size to flash" << static_cast<long>(image.size());
    return flash_offset_sector(handle, image, start_sector, last_sector, errors, progress);
}

int FlashCmd::flash_changed_blocks(libusb_device_handle* handle, std::vector<unsigned char> image,
                                   unsigned long start_sector, int* errors, ChangedBlocks& blocks,
                                   const Lumora::ProgressObserver* progress) {
    pad_to_whole_sectors(image);
    LUMORA_HAL_LOG(Info) << "Size to flash" << static_cast<long>(image.size());
    return write_image(handle, image, start_sector, -1, errors, progress, &blocks);
}

struct FlashCmd::ImageWrite {
    std::vector<unsigned char>& data;
    unsigned long start_sector;
    unsigned long count;
    int* errors;
    const Lumora::ProgressObserver* progress;
    SectorLine line;
    // Null: every block is erased and written.
    ChangedBlocks* changed;
    long operation_errors = 0;

    // How the sectors before a stop came to hold the image.
    const char* done() const { return changed != nullptr ? "done" : "written"; }
};

int FlashCmd::flash_offset_sector(libusb_device_handle* handle, std::vector<unsigned char>& data,
                                  unsigned long start_sector, long last_sector, int* errors,
                                  const Lumora::ProgressObserver* progress) {
    return write_image(handle, data, start_sector, last_sector, errors, progress, nullptr);
}

int FlashCmd::write_image(libusb_device_handle* handle, std::vector<unsigned char>& data, unsigned long start_sector,
                          long last_sector, int* errors, const Lumora::ProgressObserver* progress,
                          ChangedBlocks* changed) {
    const auto size = static_cast<unsigned long>(sector_size);
    const auto erase_size = static_cast<unsigned long>(erase_sector_size);
    if ((start_sector * size) % erase_size != 0) {
        LUMORA_HAL_LOG(Error) << "The start sector must be at the beginning of an erase sector";
        return 0;
    }
    const unsigned long count = sectors_to_write(data.size(), size, start_sector, last_sector);
    if (!fits_in_flash(start_sector, count)) {
        LUMORA_HAL_LOG(Error) << "Image does not fit in the flash: it would run past sector 65535";
        return -1;
    }
    const unsigned long per_block = erase_size / size;
    if (changed != nullptr) {
        *changed = ChangedBlocks{.changed = 0, .blocks = (count + per_block - 1) / per_block};
    }
    ImageWrite write{data, start_sector, count, errors, progress,
                     progress != nullptr ? SectorLine::left_out : SectorLine::logged, changed};
    for (unsigned long first = 0; first < count; first += per_block) {
        // A block is stopped before its erase, never between its erase and its writes.
        if (usb::stop_requested()) {
            log_flash_stop((start_sector + first) / per_block, start_sector, first, count, write.done());
            return stopped;
        }
        if (const int result = flash_block(handle, write, first); result != 0) {
            return result;
        }
    }
    return 0;
}

int FlashCmd::flash_block(libusb_device_handle* handle, ImageWrite& write, unsigned long first) {
    const auto size = static_cast<unsigned long>(sector_size);
    const unsigned long per_block = static_cast<unsigned long>(erase_sector_size) / size;
    const unsigned long block_sector = write.start_sector + first;
    const unsigned long sectors = std::min(per_block, write.count - first);
    const auto stopped = [&](unsigned long sector, unsigned long done, const char* doing) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flashing stopped at sector " << sector << doing << ", "
                              << done << " of " << write.count << " sectors " << write.done()
                              << ": " << describe_flash_link_loss(usb::link_loss(handle));
        return board_lost;
    };
    const auto block_end = std::min<std::uint64_t>((first + sectors) * size, write.data.size());
    BlockSurvey survey{.outcome = SectorCheck::differs, .needs_erase = true, .blank_to_write = {}};
    if (write.changed != nullptr) {
        // An erase where the image or a blank flash is already would only wear the flash and take an erase's time.
        survey = survey_block(*this, handle, write.data, write.start_sector, first, sectors, write.operation_errors);
        if (survey.outcome == SectorCheck::board_lost) {
            return stopped(block_sector, first, " while comparing the flash with the image");
        }
        if (survey.outcome == SectorCheck::holds) {
            Lumora::reportProgress(write.progress, block_end);
            return 0;
        }
        ++write.changed->changed;
        write.changed->unerased += survey.needs_erase ? 0 : 1;
    }
    // The image ends inside this block: what follows it there is not the image's to change.
    const long kept_first = static_cast<long>(block_sector + sectors);
    std::vector<unsigned char> kept;
    if (survey.needs_erase) {
        const KeepProblem problem =
            read_sectors_to_keep(handle, kept_first, static_cast<long>(per_block - sectors), kept);
        if (usb::link_lost(handle)) {
            return stopped(block_sector, first, " while reading what follows the image");
        }
        const unsigned long erase = block_sector / per_block;
        if (problem != KeepProblem::none) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Erase sector " << erase
                                  << " not erased, the flash from sector " << block_sector
                                  << " on is unchanged: sectors " << kept_first << " to "
                                  << block_sector + per_block - 1 << " after the image "
                                  << (problem == KeepProblem::unreadable ? "could not be read"
                                                                         : "read twice gave different data");
            return -1;
        }
        erase_sector(handle, static_cast<int>(erase), write.operation_errors);
    }
    for (unsigned long i = first; i < first + sectors; ++i) {
        const unsigned long offset = i * size;
        const int sector = static_cast<int>(write.start_sector + i);
        bool written = true;
        if (!survey.needs_erase) {
            // Unerased: a sector that holds the image already stays as it is.
            if (survey.blank_to_write[i - first]) {
                written = write_checked_sector(handle, sector, write.data, offset, write.operation_errors,
                                               write.errors, write.line);
            }
        } else if (write.changed != nullptr && all_erased(write.data, offset, size)) {
            // The erase has left an all-0xFF sector as the image has it: only its check is left to do.
            written = read_back_checked(*this, handle, sector, write.data, offset, write.operation_errors,
                                        write.errors);
        } else {
            written = write_checked_sector(handle, sector, write.data, offset, write.operation_errors, write.errors,
                                           write.line);
        }
        if (!written) {
            return stopped(write.start_sector + i, i, "");
        }
        Lumora::reportProgress(write.progress, std::min<std::uint64_t>(offset + size, write.data.size()));
    }
    const long restored =
        write_back_kept(handle, kept_first, kept, write.operation_errors, write.errors, write.line);
    if (usb::link_lost(handle)) {
        return stopped(static_cast<unsigned long>(kept_first + restored), write.count,
                       " while writing back what followed the image");
    }
    return 0;
}

bool FlashCmd::write_checked_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                                    unsigned long offset, long& operation_errors, int* errors, SectorLine line) {
    if (!usb::link_lost(handle)) {
        write_erased_sector(handle, sector, data, offset, operation_errors, line);
    }
    return read_back_checked(*this, handle, sector, data, offset, operation_errors, errors);
}

int FlashCmd::verify(libusb_device_handle* handle, std::vector<unsigned char> image, unsigned long start_sector,
                     std::vector<long>& differing, const Lumora::ProgressObserver* progress) {
    pad_to_whole_sectors(image);
    LUMORA_HAL_LOG(Info) << "Size to verify" << static_cast<long>(image.size());
    const auto size = static_cast<unsigned long>(sector_size);
    const unsigned long count = image.size() / size;
    if (!fits_in_flash(start_sector, count)) {
        LUMORA_HAL_LOG(Error) << "Image does not fit in the flash: it would run past sector 65535";
        return -1;
    }
    long operation_errors = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const unsigned long sector = start_sector + i;
        if (usb::stop_requested()) {
            log_reading_stopped("Verifying", sector, i, count);
            return stopped;
        }
        const SectorCheck check =
            check_sector(*this, handle, static_cast<int>(sector), image, i * size, operation_errors);
        if (check == SectorCheck::board_lost) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Verifying stopped at sector " << sector << ", " << i
                                  << " of " << count << " sectors read: "
                                  << describe_flash_link_loss(usb::link_loss(handle));
            return board_lost;
        }
        if (check == SectorCheck::differs) {
            differing.push_back(static_cast<long>(sector));
        }
        Lumora::reportProgress(progress, (i + 1) * size);
    }
    return 0;
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::vector<unsigned char> record) {
    if (sector < 0 || static_cast<unsigned long>(sector) > kLastAddressableSector) {
        LUMORA_HAL_LOG(Error) << "Serial record sector out of the flash:" << sector;
        ++*errors;
        return -1;
    }
    const long size = sector_size;
    const long first_byte = sector * size;
    const long base_sector = (first_byte - first_byte % erase_sector_size) / size;
    const long erase = first_byte / erase_sector_size;
    const auto record_offset = static_cast<std::size_t>(size * (sector - base_sector));
    if (record.size() > static_cast<std::size_t>(erase_sector_size) - record_offset) {
        LUMORA_HAL_LOG(Error) << "Serial record does not fit in erase sector" << erase;
        ++*errors;
        return -1;
    }
    std::vector<unsigned char> image;
    const KeepProblem problem = read_sectors_to_keep(handle, base_sector, erase_sector_size / size, image);
    if (problem == KeepProblem::unreadable) {
        ++*errors;
        if (usb::link_lost(handle)) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record not written, the flash is unchanged: "
                                  << describe_flash_link_loss(usb::link_loss(handle));
            return board_lost;
        }
        LUMORA_HAL_LOG(Error) << "Unable to read erase sector" << erase << ": serial record not written";
        return -1;
    }
    if (problem == KeepProblem::unsteady) {
        LUMORA_HAL_LOG(Error) << "Erase sector" << erase << "read twice gave different data: serial record not written";
        ++*errors;
        return -1;
    }
    std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(record_offset));
    if (usb::stop_requested()) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record not written, stopped by "
                              << usb::signal_name(usb::stop_signal())
                              << ": the flash is unchanged; run the same command again";
        ++*errors;
        return stopped;
    }

    const long written = rewrite_erase_sector(*this, handle, image, base_sector, errors);
    if (usb::link_lost(handle)) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record writing stopped at sector "
                              << base_sector + written << ", " << written << " of " << erase_sector_size / size
                              << " sectors written: " << describe_flash_link_loss(usb::link_loss(handle));
        ++*errors;
        return board_lost;
    }
    return 0;
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::uint16_t value) {
    return flash_serial(handle, errors, sector,
                        std::vector<unsigned char>{static_cast<unsigned char>(value >> 8),
                                                   static_cast<unsigned char>(value & 0xFF)});
}
