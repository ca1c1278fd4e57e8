// What a block rewrite keeps, handed to the guard before the erase.

#include <utility>

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_cmd.h"

FlashCmd::RewriteEnd FlashCmd::save_kept_bytes(const BlockRewrite& block, const std::vector<unsigned char>& kept,
                                               bool& guarded) {
    guarded = false;
    if (!kept_bytes_guard.set()) {
        return RewriteEnd{};
    }
    const auto size = static_cast<std::size_t>(sector_size);
    KeptSectors sectors{.first_sector = block.first_sector, .block = &kept, .sectors = {}};
    for (std::size_t i = 0; i < block.parts.size(); ++i) {
        // The erase leaves an all-0xFF sector as it was: nothing of it can be lost.
        if (block.parts[i] == SectorPart::keep && !all_erased(kept, i * size, size)) {
            sectors.sectors.push_back(block.first_sector + static_cast<long>(i));
        }
    }
    if (sectors.sectors.empty()) {
        return RewriteEnd{};
    }
    std::string why = kept_bytes_guard.save(sectors);
    if (!why.empty()) {
        return RewriteEnd{.how = RewriteEnd::How::unsaved, .unsaved_because = std::move(why)};
    }
    guarded = true;
    return RewriteEnd{};
}
