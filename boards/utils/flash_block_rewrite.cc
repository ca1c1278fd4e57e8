// The one way an erase block is rewritten: what stays is kept, the block
// erased, the writer's sectors and the kept ones written, each read back.

#include <algorithm>

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_cmd.h"
#include "boards/utils/sector_check.h"
#include "usb/link_state.h"
#include "usb/stop_request.h"

FlashCmd::BlockRewrite FlashCmd::kept_block(long first_sector) const {
    BlockRewrite block;
    block.first_sector = first_sector;
    block.parts.assign(static_cast<std::size_t>(erase_sector_size / sector_size), SectorPart::keep);
    return block;
}

FlashCmd::RewriteEnd FlashCmd::read_kept_sectors(libusb_device_handle* handle, const BlockRewrite& block,
                                                 std::vector<unsigned char>& kept) {
    const auto size = static_cast<std::size_t>(sector_size);
    std::vector<unsigned char> reads[2];
    std::vector<unsigned char> sector_data;
    long errors = 0;
    for (auto& read : reads) {
        read.assign(static_cast<std::size_t>(erase_sector_size), 0xFF);
        for (std::size_t i = 0; i < block.parts.size(); ++i) {
            if (block.parts[i] != SectorPart::keep) {
                continue;
            }
            const long sector = block.first_sector + static_cast<long>(i);
            if (!read_sector(handle, static_cast<int>(sector), sector_data, errors)) {
                if (usb::link_lost(handle)) {
                    return RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = sector, .kept_read = true};
                }
                return RewriteEnd{.how = RewriteEnd::How::unreadable, .sector = sector};
            }
            std::copy(sector_data.begin(), sector_data.end(), read.begin() + static_cast<std::ptrdiff_t>(i * size));
        }
    }
    if (reads[0] != reads[1]) {
        return RewriteEnd{.how = RewriteEnd::How::unsteady};
    }
    kept = std::move(reads[0]);
    return RewriteEnd{};
}

FlashCmd::RewriteEnd FlashCmd::rewrite_block(libusb_device_handle* handle, const BlockRewrite& block,
                                             long& operation_errors, int* errors) {
    const auto size = static_cast<std::size_t>(sector_size);
    std::vector<unsigned char> kept;
    // What the kept sectors held before the patch: empty when there is none.
    std::vector<unsigned char> as_read;
    if (block.erase) {
        if (const RewriteEnd end = read_kept_sectors(handle, block, kept); end.how != RewriteEnd::How::done) {
            return end;
        }
        if (block.patch) {
            as_read = kept;
            block.patch(kept);
        }
    }
    if (usb::stop_requested()) {
        return RewriteEnd{.how = RewriteEnd::How::stopped};
    }
    bool guarded = false;
    if (block.erase) {
        if (RewriteEnd end = save_kept_bytes(block, kept, guarded); end.how != RewriteEnd::How::done) {
            return end;
        }
        erase_sector(handle, static_cast<int>(block.first_sector * sector_size / erase_sector_size), operation_errors);
        // Lost at the erase, the block is lost at its first sector, whatever reads blank there.
        if (usb::link_lost(handle)) {
            return RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = block.first_sector,
                              .part = block.parts.front()};
        }
    }
    bool kept_back = true;
    for (std::size_t i = 0; i < block.parts.size(); ++i) {
        const SectorPart part = block.parts[i];
        const long sector = block.first_sector + static_cast<long>(i);
        const std::size_t offset = block.data_offset + i * size;
        bool reached = true;
        const int differing_before = *errors;
        switch (part) {
        case SectorPart::keep:
            if (!all_erased(kept, i * size, size)) {
                reached = write_checked_sector(handle, static_cast<int>(sector), kept, i * size, operation_errors,
                                               errors, block.report);
            } else if (!as_read.empty() && !all_erased(as_read, i * size, size)) {
                // Blanked by the patch, it holds the writer's bytes only once the erase took: that is checked.
                reached = read_back_checked(*this, handle, static_cast<int>(sector), kept, i * size,
                                            operation_errors, errors);
            }
            break;
        case SectorPart::fresh:
            reached = write_checked_sector(handle, static_cast<int>(sector), *block.data, offset, operation_errors,
                                           errors, block.report);
            break;
        case SectorPart::check:
            reached = read_back_checked(*this, handle, static_cast<int>(sector), *block.data, offset,
                                        operation_errors, errors);
            break;
        case SectorPart::leave:
            break;
        }
        kept_back = kept_back && (part != SectorPart::keep || *errors == differing_before);
        if (!reached) {
            return RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = sector, .part = part};
        }
        if (part != SectorPart::keep && block.data != nullptr && offset < block.data->size()) {
            Lumora::reportProgress(block.progress, std::min<std::uint64_t>(offset + size, block.data->size()));
        }
    }
    if (guarded && kept_back) {
        kept_bytes_guard.release();
    }
    // Lost while nothing more was to be sent (kept sectors that read all 0xFF close the block).
    if (usb::link_lost(handle)) {
        return RewriteEnd{.how = RewriteEnd::How::board_lost,
                          .sector = block.first_sector + static_cast<long>(block.parts.size())};
    }
    return RewriteEnd{};
}

bool FlashCmd::write_checked_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                                    unsigned long offset, long& operation_errors, int* errors, WriteReport report) {
    if (!usb::link_lost(handle)) {
        write_erased_sector(handle, sector, data, offset, operation_errors, report);
    }
    return read_back_checked(*this, handle, sector, data, offset, operation_errors, errors);
}
