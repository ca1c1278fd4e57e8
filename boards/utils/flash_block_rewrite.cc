// The one way an erase block is rewritten: what stays is kept, the block
// erased, the writer's sectors and the kept ones written, each read back.

#include <algorithm>
#include <string>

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
    std::vector<unsigned char> kept;
    // What the kept sectors held before the patch: empty when there is none.
    std::vector<unsigned char> as_read;
    if (block.erase) {
        if (const RewriteEnd end = read_kept_block(handle, block, kept); end.how != RewriteEnd::How::done) {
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
    }
    bool kept_back = false;
    const RewriteEnd end = write_block_from_memory(handle, block, kept, as_read, operation_errors, errors, kept_back);
    if (guarded && kept_back) {
        kept_bytes_guard.release();
    }
    return end;
}

FlashCmd::BlockTry FlashCmd::write_block_once(libusb_device_handle* handle, const BlockRewrite& block,
                                              std::vector<unsigned char>& kept,
                                              const std::vector<unsigned char>& as_read, long& operation_errors) {
    const auto size = static_cast<std::size_t>(sector_size);
    BlockTry result;
    if (block.erase) {
        const long before = operation_errors;
        erase_sector(handle, static_cast<int>(block.first_sector * sector_size / erase_sector_size), operation_errors);
        // Lost at the erase, the block is lost at its first sector, whatever reads blank there.
        if (usb::link_lost(handle)) {
            result.end = RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = block.first_sector,
                                    .part = block.parts.front()};
            return result;
        }
        if (operation_errors > before) {
            result.failure = "the erase or the status request after it failed";
        }
    }
    bool kept_back = true;
    for (std::size_t i = 0; i < block.parts.size(); ++i) {
        const SectorPart part = block.parts[i];
        const long sector = block.first_sector + static_cast<long>(i);
        const std::size_t offset = block.data_offset + i * size;
        const std::size_t bad_before = result.bad.size();
        int bad = 0;
        bool reached = true;
        switch (part) {
        case SectorPart::keep:
            if (!all_erased(kept, i * size, size)) {
                reached = write_checked_sector(handle, static_cast<int>(sector), kept, i * size, operation_errors,
                                               &bad, block.report, result.failure);
            } else if (!as_read.empty() && !all_erased(as_read, i * size, size)) {
                // Blanked by the patch, it holds the writer's bytes only once the erase took: that is checked.
                reached = checked_read_back(handle, static_cast<int>(sector), kept, i * size, operation_errors, &bad,
                                            result.failure);
            }
            break;
        case SectorPart::fresh:
            reached = write_checked_sector(handle, static_cast<int>(sector), *block.data, offset, operation_errors,
                                           &bad, block.report, result.failure);
            break;
        case SectorPart::check:
            reached = checked_read_back(handle, static_cast<int>(sector), *block.data, offset, operation_errors, &bad,
                                        result.failure);
            break;
        case SectorPart::leave:
            break;
        }
        kept_back = kept_back && (part != SectorPart::keep || bad == 0);
        if (bad > 0 && result.bad.size() == bad_before) {
            result.bad.push_back(sector);
        }
        if (!reached) {
            result.end = RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = sector, .part = part};
            return result;
        }
        if (part != SectorPart::keep && block.data != nullptr && offset < block.data->size()) {
            Lumora::reportProgress(block.progress, std::min<std::uint64_t>(offset + size, block.data->size()));
        }
    }
    result.kept_back = kept_back;
    // Lost while nothing more was to be sent (kept sectors that read all 0xFF close the block).
    if (usb::link_lost(handle)) {
        result.end = RewriteEnd{.how = RewriteEnd::How::board_lost,
                                .sector = block.first_sector + static_cast<long>(block.parts.size())};
    }
    result.end.erased = block.erase;
    return result;
}

bool FlashCmd::write_checked_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                                    unsigned long offset, long& operation_errors, int* errors, WriteReport report,
                                    std::string& failure) {
    if (!usb::link_lost(handle)) {
        const long before = operation_errors;
        const bool sent = write_erased_sector(handle, sector, data, offset, operation_errors, report);
        if (failure.empty() && !sent) {
            failure = "writing sector " + std::to_string(sector) + " failed";
        } else if (failure.empty() && operation_errors > before) {
            failure = "the status request after writing sector " + std::to_string(sector) + " failed";
        }
    }
    return checked_read_back(handle, sector, data, offset, operation_errors, errors, failure);
}

bool FlashCmd::checked_read_back(libusb_device_handle* handle, int sector, const std::vector<unsigned char>& data,
                                 unsigned long offset, long& operation_errors, int* errors, std::string& failure) {
    const long before = operation_errors;
    const int bad_before = *errors;
    const bool reached = read_back_checked(*this, handle, sector, data, offset, operation_errors, errors);
    if (failure.empty() && *errors > bad_before) {
        // A read that fails counts once more than a sector that arrived and differs.
        failure = "sector " + std::to_string(sector) +
                  (operation_errors - before > 1 ? " could not be read back" : " read back other bytes");
    }
    return reached;
}
