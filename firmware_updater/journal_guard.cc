/*
 * Builds the two callbacks that keep a flash's bytes on disk while their erase block is rewritten.
 * save() copies the kept sectors into a journal file and answers with the reason when it fails, or
 * with an empty string; release() removes the file and clears left. A path still in left
 * afterwards is what report_journal_left() names to the user. The guard captures selection by
 * reference as well as left, so both have to outlive it.
 */
#include "firmware_updater/journal_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/journal_folder.h"
#include "firmware_updater/kept_bytes_journal.h"
#include "firmware_updater/output_file.h"

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

KeptBytesJournal journal_of(const KeptSectors& kept, FlashImage flash, long sector_size,
                            const DeviceSelection& selection) {
    KeptBytesJournal journal{.flash = flash, .sector_size = sector_size, .sectors = kept.sectors,
                             .port = selection.port, .board = selection.name, .written = utc_now(), .data = {}};
    const auto size = static_cast<std::size_t>(sector_size);
    for (const long sector : kept.sectors) {
        // kept.block begins at first_sector, so offsets count from there: with first_sector 592
        // and sectors of 4096 bytes, sector 594 starts at byte 8192. The bytes are appended in the
        // order of kept.sectors, which the journal stores beside them.
        const auto begin = kept.block->begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(sector - kept.first_sector) * size);
        journal.data.insert(journal.data.end(), begin, begin + static_cast<std::ptrdiff_t>(size));
    }
    return journal;
}

// Why the journal could not be written whole, or empty once it is on disk.
std::string write_journal(const std::string& path, const KeptBytesJournal& journal) {
    std::string failure;
    auto output = OutputFile::create_private(path, failure);
    const std::vector<unsigned char> bytes = encode_journal(journal);
    // A failed create or write ends the chain, so commit() is reached only after the write of all
    // the bytes succeeded.
    if (!output || !output->write(bytes.data(), bytes.size()) || !output->commit()) {
        return "cannot write the journal " + path + ": " + failure;
    }
    return "";
}

}  // namespace

KeptBytesGuard journal_guard(FlashImage flash, long sector_size, const DeviceSelection& selection, std::string& left) {
    KeptBytesGuard guard;
    guard.save = [flash, sector_size, &selection, &left](const KeptSectors& kept) -> std::string {
        const std::string folder = journal_folder();
        if (const std::string why = make_journal_folder(folder); !why.empty()) {
            return "cannot make the journal folder " + folder + ": " + why;
        }
        const std::string path = folder + "/" + journal_file_name(selection.port, flash, kept.first_sector);
        // lstat() looks at a symbolic link itself, so even a dangling link under the journal's
        // name refuses the save.
        struct stat status {};
        // What it holds may be all that is left of these sectors.
        if (::lstat(path.c_str(), &status) == 0) {
            return "the journal " + path + " of an earlier run is there: put its bytes back first with: " +
                   restore_command(path, selection.port);
        }
        if (std::string why = write_journal(path, journal_of(kept, flash, sector_size, selection)); !why.empty()) {
            return why;
        }
        // Set only once the journal is on disk; a failed save() leaves it as it was.
        left = path;
        return "";
    };
    guard.release = [&left] {
        ::unlink(left.c_str());
        left.clear();
    };
    return guard;
}

void report_journal_left(const std::string& left, const DeviceSelection& selection) {
    if (left.empty()) {
        return;
    }
    UPDATER_LOG(Error) << Lumora::noSeparator << "The bytes kept from before the erase are saved in "
                       << left << "; once the board answers again, put them back with: "
                       << restore_command(left, selection.port);
}
