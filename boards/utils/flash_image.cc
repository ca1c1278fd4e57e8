// Writing an image from a start sector, checking one against the flash, and
// the serial record.

#include <algorithm>
#include <functional>
#include <string>
#include <optional>
#include <utility>
#include <variant>

#include <libusb.h>

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_cmd.h"
#include "boards/utils/image_file.h"
#include "boards/utils/sector_check.h"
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

// Whether retry `retry` of the read of `sector`, which did not arrive, may start.
using ReadAgain = std::function<bool(int retry, long sector)>;

// Reads the block's `count` sectors from `first` (of the image, from
// `start_sector` on) as far as the decision needs.
BlockSurvey survey_block(FlashCmd& commands, libusb_device_handle* handle, const std::vector<unsigned char>& data,
                         unsigned long start_sector, unsigned long first, unsigned long count, long& errors,
                         const ReadAgain& read_again) {
    const auto size = static_cast<std::size_t>(commands.sector_size);
    BlockSurvey survey{.blank_to_write = std::vector<bool>(count, false)};
    std::vector<unsigned char> read_back;
    for (unsigned long i = 0; i < count; ++i) {
        const auto sector = static_cast<int>(start_sector + first + i);
        // A read that fails counts as a difference: the block is rewritten and read back. Tried again first, when
        // retries are allowed: a block that holds the image then costs no erase.
        SectorCheck check = SectorCheck::differs;
        for (int retry = 0; retry == 0 || read_again(retry, sector); ++retry) {
            const long before = errors;
            check = check_sector(commands, handle, sector, data, (first + i) * size, errors, read_back,
                                 FlashCmd::ReadFailure::warning);
            if (errors == before && check != SectorCheck::board_lost) {
                break;
            }
        }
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
    WriteReport report;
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
                     progress != nullptr && !progress->keepsStepLines ? WriteReport::left_out : WriteReport::logged,
                     changed};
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
    const auto lost = [&](unsigned long sector, unsigned long done, const char* doing) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Flashing stopped at sector " << sector << doing << ", "
                              << done << " of " << write.count << " sectors " << write.done()
                              << ": " << describe_flash_link_loss(usb::link_loss(handle));
        return board_lost;
    };
    BlockSurvey survey{.outcome = SectorCheck::differs, .needs_erase = true, .blank_to_write = {}};
    if (write.changed != nullptr) {
        // An erase where the image or a blank flash is already would only wear the flash and take an erase's time.
        survey = survey_block(*this, handle, write.data, write.start_sector, first, sectors, write.operation_errors,
                              [&](int retry, long sector) {
                                  return may_try_again(handle, retry, "sector " + std::to_string(sector),
                                                       "it did not arrive in full");
                              });
        if (survey.outcome == SectorCheck::board_lost) {
            return lost(block_sector, first, " while comparing the flash with the image");
        }
        if (survey.outcome == SectorCheck::holds) {
            Lumora::reportProgress(write.progress,
                                   std::min<std::uint64_t>((first + sectors) * size, write.data.size()));
            return 0;
        }
        ++write.changed->changed;
    }
    const RewriteEnd end = rewrite_block(handle, image_block(write, first, survey.needs_erase, survey.blank_to_write),
                                         write.operation_errors, write.errors);
    switch (end.how) {
    case RewriteEnd::How::done:
        if (write.changed != nullptr && !end.erased) {
            ++write.changed->unerased;
        }
        return 0;
    case RewriteEnd::How::stopped:
        log_flash_stop(block_sector / per_block, write.start_sector, first, write.count, write.done());
        return stopped;
    case RewriteEnd::How::unreadable:
    case RewriteEnd::How::unsteady:
        // The image ends inside this block: what follows it there is not the image's to change.
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Erase sector " << block_sector / per_block
                              << " not erased, the flash from sector " << block_sector << " on is unchanged: sectors "
                              << block_sector + sectors << " to " << block_sector + per_block - 1
                              << " after the image "
                              << (end.how == RewriteEnd::How::unreadable ? "could not be read"
                                                                         : "read twice gave different data");
        return -1;
    case RewriteEnd::How::unsaved:
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Erase sector " << block_sector / per_block
                              << " not erased, the flash from sector " << block_sector << " on is unchanged: "
                              << "what follows the image there could not be saved first: " << end.unsaved_because;
        return -1;
    case RewriteEnd::How::board_lost:
        break;
    }
    if (end.kept_read) {
        return lost(block_sector, first, " while reading what follows the image");
    }
    if (end.part == SectorPart::keep) {
        return lost(static_cast<unsigned long>(end.sector), write.count, " while writing back what followed the image");
    }
    const auto sector = static_cast<unsigned long>(end.sector);
    return lost(sector, sector - write.start_sector, "");
}

// What the image asks of one erase block, as the survey found it (or every
// block erased and written where there was none).
FlashCmd::BlockRewrite FlashCmd::image_block(ImageWrite& write, unsigned long first, bool erase,
                                             const std::vector<bool>& blank_to_write) const {
    const auto size = static_cast<std::size_t>(sector_size);
    const auto per_block = static_cast<std::size_t>(erase_sector_size) / size;
    const std::size_t sectors = std::min<std::size_t>(per_block, write.count - first);
    BlockRewrite block = kept_block(static_cast<long>(write.start_sector + first));
    block.erase = erase;
    block.data = &write.data;
    block.data_offset = first * size;
    block.report = write.report;
    block.progress = write.progress;
    if (!erase) {
        // Unerased, nothing is read or kept: only the blank sectors that must change are written.
        std::fill(block.parts.begin(), block.parts.end(), SectorPart::leave);
    }
    for (std::size_t i = 0; i < sectors; ++i) {
        if (!erase) {
            block.parts[i] = blank_to_write[i] ? SectorPart::fresh : SectorPart::leave;
        } else if (write.changed != nullptr && all_erased(write.data, (first + i) * size, size)) {
            // The erase leaves an all-0xFF sector as the image has it: only its check is left to do.
            block.parts[i] = SectorPart::check;
        } else {
            block.parts[i] = SectorPart::fresh;
        }
    }
    return block;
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
    std::vector<unsigned char> read_back;
    for (unsigned long i = 0; i < count; ++i) {
        const unsigned long sector = start_sector + i;
        if (usb::stop_requested()) {
            log_reading_stopped("Verifying", sector, i, count);
            return stopped;
        }
        SectorCheck check =
            check_sector(*this, handle, static_cast<int>(sector), image, i * size, operation_errors, read_back);
        // A read that failed, came short or was damaged on the way reads the same as a sector that differs.
        for (int retry = 1; check != SectorCheck::holds &&
                            may_try_again(handle, retry, "sector " + std::to_string(sector),
                                          "it did not read as the image has it");
             ++retry) {
            check = check_sector(*this, handle, static_cast<int>(sector), image, i * size, operation_errors, read_back);
        }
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
    // The rest of the erase sector keeps its contents: all of it is kept, the record patched in.
    BlockRewrite block = kept_block(base_sector);
    block.report = WriteReport::serial_record;
    block.patch = [&](std::vector<unsigned char>& kept) {
        std::copy(record.begin(), record.end(), kept.begin() + static_cast<std::ptrdiff_t>(record_offset));
    };
    long operation_errors = 0;
    const RewriteEnd end = rewrite_block(handle, block, operation_errors, errors);
    if (end.how == RewriteEnd::How::done) {
        return 0;
    }
    ++*errors;
    switch (end.how) {
    case RewriteEnd::How::unreadable:
        LUMORA_HAL_LOG(Error) << "Unable to read erase sector" << erase << ": serial record not written";
        return -1;
    case RewriteEnd::How::unsteady:
        LUMORA_HAL_LOG(Error) << "Erase sector" << erase << "read twice gave different data: serial record not written";
        return -1;
    case RewriteEnd::How::unsaved:
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record not written, erase sector " << erase
                              << " not erased: its contents could not be saved first: " << end.unsaved_because;
        return -1;
    case RewriteEnd::How::stopped:
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record not written, stopped by "
                              << usb::signal_name(usb::stop_signal())
                              << ": the flash is unchanged; run the same command again";
        return stopped;
    default:
        break;
    }
    if (end.kept_read) {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record not written, the flash is unchanged: "
                              << describe_flash_link_loss(usb::link_loss(handle));
    } else {
        LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Serial record writing stopped at sector " << end.sector
                              << ", " << end.sector - base_sector << " of " << erase_sector_size / size
                              << " sectors written: " << describe_flash_link_loss(usb::link_loss(handle));
    }
    return board_lost;
}

int FlashCmd::flash_serial(libusb_device_handle* handle, int* errors, long sector, std::uint16_t value) {
    return flash_serial(handle, errors, sector,
                        std::vector<unsigned char>{static_cast<unsigned char>(value >> 8),
                                                   static_cast<unsigned char>(value & 0xFF)});
}
