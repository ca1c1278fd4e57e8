// Trying a failed step of the flash again (--retries): a block is erased and
// written again from what is in memory, a read is read again, and before each
// retry the flash is asked until it is ready.

#include <string>

#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_cmd.h"
#include "log/logging.h"
#include "usb/link_state.h"
#include "usb/retries.h"

namespace {

// "sector 83", "sectors 83 and 90", "sectors 83, 84 and 90".
std::string sectors_text(const std::vector<long>& sectors) {
    std::string text = sectors.size() == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == sectors.size() ? " and " : ", ") + std::to_string(sectors[i]);
    }
    return text;
}

}  // namespace

bool FlashCmd::await_ready(libusb_device_handle* handle, const BusyKind& kind) {
    if (wait_for_status(handle, &kind)) {
        return true;
    }
    if (usb::retry_limit() > 0 && !usb::link_lost(handle)) {
        settle(handle);
    }
    return false;
}

bool FlashCmd::settle(libusb_device_handle* handle) {
    for (int ask = 0; ask <= usb::retry_limit(); ++ask) {
        if (wait_for_status(handle)) {
            return true;
        }
        if (usb::link_lost(handle)) {
            return false;
        }
    }
    return false;
}

bool FlashCmd::may_try_again(libusb_device_handle* handle, int retry, const std::string& what,
                             const std::string& failure) {
    const auto warning = usb::retry_warning(handle, retry, what, failure);
    if (!warning) {
        return false;
    }
    LUMORA_HAL_LOG(Warning) << Lumora::noSeparator << *warning;
    return settle(handle);
}

FlashCmd::RewriteEnd FlashCmd::read_kept_block(libusb_device_handle* handle, const BlockRewrite& block,
                                               std::vector<unsigned char>& kept) {
    const long erase_block = block.first_sector * sector_size / erase_sector_size;
    for (int retry = 1;; ++retry) {
        const RewriteEnd end = read_kept_sectors(handle, block, kept);
        if (end.how == RewriteEnd::How::done) {
            return end;
        }
        const std::string failure = end.how == RewriteEnd::How::unsteady
                                        ? std::string("two reads of what it keeps gave different data")
                                        : "sector " + std::to_string(end.sector) + " could not be read";
        if (!may_try_again(handle, retry, "the reads of block " + std::to_string(erase_block), failure)) {
            if (usb::link_lost(handle) && end.how != RewriteEnd::How::board_lost) {
                return RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = block.first_sector, .kept_read = true};
            }
            return end;
        }
    }
}

FlashCmd::BlockRewrite FlashCmd::erased_rewrite(const BlockRewrite& block, int retry) {
    BlockRewrite erased = block;
    erased.erase = true;
    erased.tries_before = retry;
    for (SectorPart& part : erased.parts) {
        part = part == SectorPart::leave ? SectorPart::keep : part;
    }
    return erased;
}

FlashCmd::RewriteEnd FlashCmd::write_block_from_memory(libusb_device_handle* handle, const BlockRewrite& block,
                                                       std::vector<unsigned char>& kept,
                                                       const std::vector<unsigned char>& as_read,
                                                       long& operation_errors, int* errors, bool& kept_back) {
    const std::string name = "block " + std::to_string(block.first_sector * sector_size / erase_sector_size);
    for (int retry = 1 + block.tries_before;; ++retry) {
        BlockTry outcome = write_block_once(handle, block, kept, as_read, operation_errors);
        kept_back = outcome.kept_back;
        const bool lost = outcome.end.how == RewriteEnd::How::board_lost;
        if (!lost && outcome.failure.empty()) {
            return outcome.end;
        }
        if (block.erase && may_try_again(handle, retry, name, outcome.failure)) {
            continue;
        }
        // Unerased, the block's other sectors were never read: it is tried
        // again as a block that is kept, erased and written whole from memory.
        if (!block.erase && may_try_again(handle, retry, name, outcome.failure)) {
            return rewrite_block(handle, erased_rewrite(block, retry), operation_errors, errors);
        }
        *errors += static_cast<int>(outcome.bad.size());
        if (lost && !usb::link_lost(handle)) {
            // Forgiven for a retry that could not start: the board is lost all the same.
            usb::mark_link_lost(handle, usb::LinkLoss::no_answer);
        }
        if (!lost && usb::link_lost(handle)) {
            // Lost while the flash was asked whether it was ready for the next try.
            return RewriteEnd{.how = RewriteEnd::How::board_lost, .sector = block.first_sector,
                              .part = block.parts.front()};
        }
        if (!outcome.bad.empty() && retry > 1) {
            LUMORA_HAL_LOG(Error) << Lumora::noSeparator << "Giving up on " << name << " after " << retry
                                  << " tries: " << outcome.failure << "; it holds what was written but for "
                                  << sectors_text(outcome.bad);
        }
        return outcome.end;
    }
}
