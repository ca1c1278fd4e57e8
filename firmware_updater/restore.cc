/*
 * Puts the bytes of a journal back on a board's flash, one sector at a time, and deletes the
 * journal only when the flash holds them all. restore_kept_bytes decodes the journal, compares its
 * board with the one selected, and hands each sector to restore_sector, which reads first and
 * writes only over blank flash. Each outcome goes into a RestoreTally, which decides at the end
 * between report_unfinished and removing the file. Because sectors already in place are recognised
 * by reading, the same command can be run again after a stop and carries on from there.
 */
#include "firmware_updater/restore.h"

#include <unistd.h>

#include <variant>

#include "boards/utils/erased_bytes.h"
#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/sector_check.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/kept_bytes_journal.h"
#include "firmware_updater/operation_inputs.h"
#include "usb/link_state.h"
#include "usb/stop_request.h"

namespace {

// How each sector of the journal ended.
struct RestoreTally {
    // Together with held, this counts the sectors now in place; the progress and closing lines
    // print the sum.
    std::size_t written = 0;
    std::size_t held = 0;
    std::vector<long> other_data;    // left as they are
    std::vector<long> bad_write;     // written, read back otherwise
};

// {7} gives "sector 7" and {7, 9} gives "sectors 7, 9". An empty list would give "sectors " with
// no number, so callers test for that first.
std::string sector_words(const std::vector<long>& sectors) {
    std::string text = sectors.size() == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(sectors[i]);
    }
    return text;
}

// Only board_lost ends the run at once; the other four are tallied and the next sector is tried.
enum class SectorEnd { written, held, other_data, bad_write, board_lost };

// One sector of the journal put back where the flash reads blank.
SectorEnd restore_sector(FlashCmd& commands, libusb_device_handle* handle, KeptBytesJournal& journal,
                         std::size_t index) {
    // `index` is the place in the journal's list, not the sector number: with sectors {12, 40},
    // index 1 is sector 40, and its bytes are found through offset_of_sector.
    const int sector = static_cast<int>(journal.sectors[index]);
    const std::size_t offset = offset_of_sector(journal, index);
    const auto size = static_cast<std::size_t>(journal.sector_size);
    long operation_errors = 0;
    std::vector<unsigned char> read_back;
    // The check also leaves what the flash holds in read_back, which the blank test below uses
    // without a second read.
    const SectorCheck check = check_sector(commands, handle, sector, journal.data, offset, operation_errors, read_back);
    if (check != SectorCheck::differs) {
        // A sector that matches is not written again. Any result besides holds and differs counts
        // as a lost board.
        return check == SectorCheck::holds ? SectorEnd::held : SectorEnd::board_lost;
    }
    // A sector that did not arrive in full reads as zeros where it was cut: never as blank.
    if (!all_erased(read_back, 0, size)) {
        // Programming flash only clears bits, and nothing is erased here, so writing over other
        // data would leave a mix of both.
        return SectorEnd::other_data;
    }
    int differing = 0;
    commands.write_sector_over_erased_offset(handle, sector, journal.data, offset, operation_errors);
    // The verdict on the write comes from reading the sector back: `differing` stays 0 when it
    // matches, and a read that fails means the board is lost.
    if (!read_back_checked(commands, handle, sector, journal.data, offset, operation_errors, &differing)) {
        return SectorEnd::board_lost;
    }
    return differing == 0 ? SectorEnd::written : SectorEnd::bad_write;
}

// The lines of a restore that did not end with every sector in place.
int report_unfinished(const std::string& path, const KeptBytesJournal& journal, const RestoreTally& tally) {
    // Called only when at least one of the two lists has an entry, hence the fixed exit status 1.
    // With 10 sectors, 6 written, 2 held, 1 of other data and 1 badly written, the last line says
    // "8 of 10".
    const std::string flash = std::string("the ") + name_of(journal.flash) + " flash";
    if (!tally.other_data.empty()) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Not restored: " << sector_words(tally.other_data) << " of "
                           << flash << (tally.other_data.size() == 1 ? " holds" : " hold")
                           << " other data than the journal, left as it is";
    }
    if (!tally.bad_write.empty()) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Not restored: " << sector_words(tally.bad_write) << " of "
                           << flash << " read back other bytes once written";
    }
    UPDATER_LOG(Error) << Lumora::noSeparator << tally.written + tally.held << " of " << journal.sectors.size()
                       << " sectors hold the journal's bytes; " << path << " is kept";
    return 1;
}

// The flash programmer (CYFLASH) runs on any board, and a board being recovered
// runs it: only two different cameras are two kinds of board.
bool same_kind_of_board(const std::string& journal_board, const std::string& board) {
    // A journal from "CYFLASH" fits any board, and a board running "CYFLASH" takes any journal;
    // two other names must be equal.
    return journal_board == board || journal_board == "CYFLASH" || board == "CYFLASH";
}

}  // namespace

int restore_kept_bytes(const std::string& path, const std::vector<unsigned char>& bytes, DeviceSelection& selection) {
    // std::get throws if decoding gave anything but a journal, so the bytes must have passed the
    // check before this call.
    KeptBytesJournal journal = std::get<KeptBytesJournal>(decode_journal(bytes));
    // Compared before any flash command, so a journal of another kind of board changes nothing.
    if (!same_kind_of_board(journal.board, selection.name)) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot restore " << path << ": it was written for a "
                           << journal.board << " board, and the board at " << selection.port << " is a "
                           << selection.name;
        return 1;
    }
    UPDATER_LOG(Info) << Lumora::noSeparator << "Restoring " << journal.sectors.size() << " sectors of the "
                      << name_of(journal.flash) << " flash from " << path << ", written " << journal.written;
    FlashCmd commands = command_set_of(journal.flash);
    RestoreTally tally;
    for (std::size_t i = 0; i < journal.sectors.size(); ++i) {
        // Taken before this sector is handled, so it covers the earlier ones only: after 3
        // written, 1 held and 1 of other data it is 4.
        const std::size_t done = tally.written + tally.held;
        // Asked before each sector is begun; those already in place will be found held on the next
        // run.
        if (usb::stop_requested()) {
            UPDATER_LOG(Error) << Lumora::noSeparator << "Restoring stopped by " << usb::signal_name(usb::stop_signal())
                               << " at sector " << journal.sectors[i] << ", " << done << " of "
                               << journal.sectors.size() << " sectors in place; " << path
                               << " is kept: run the same command again";
            return usb::stop_exit_status();
        }
        switch (restore_sector(commands, selection.handle, journal, i)) {
        case SectorEnd::written: ++tally.written; break;
        case SectorEnd::held: ++tally.held; break;
        case SectorEnd::other_data: tally.other_data.push_back(journal.sectors[i]); break;
        case SectorEnd::bad_write: tally.bad_write.push_back(journal.sectors[i]); break;
        case SectorEnd::board_lost:
            UPDATER_LOG(Error) << Lumora::noSeparator << "Restoring stopped at sector " << journal.sectors[i] << ", "
                               << done << " of " << journal.sectors.size() << " sectors in place: "
                               << describe_flash_link_loss(usb::link_loss(selection.handle)) << "; " << path
                               << " is kept";
            return 1;
        }
    }
    // Past this point each sector was either written or held, which is what allows the journal to
    // go.
    if (!tally.other_data.empty() || !tally.bad_write.empty()) {
        return report_unfinished(path, journal, tally);
    }
    if (::unlink(path.c_str()) != 0) {
        UPDATER_LOG(Warning) << Lumora::noSeparator << "The sectors are in place, but " << path
                             << " could not be removed";
    }
    UPDATER_LOG(Info) << Lumora::noSeparator << "Restored: " << tally.written << " sectors written, " << tally.held
                      << " held their bytes already; " << path << " removed";
    return 0;
}
