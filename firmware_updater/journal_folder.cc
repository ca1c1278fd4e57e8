/*
 * Picks the folder for journals of kept bytes, names the journals and finds those an earlier run
 * left. journal_folder() works the path out from the environment on each call and creates nothing;
 * make_journal_folder() creates it. warn_of_journals_left() lists the folder, passes over the
 * journal being restored and logs a warning for each of the others, with the restore command or
 * the reason it is refused. Names built by journal_file_name() have to keep passing
 * is_journal_name(), or the journals would no longer be found.
 */
#include "firmware_updater/journal_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/kept_bytes_journal.h"

namespace {

const char* const folder_name = "lumora_cx3_updater";
const char* const system_folder = "/var/lib/lumora_cx3_updater";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool may_write_system_folder() {
    // A missing system folder still counts when /var/lib is writable, since make_journal_folder()
    // can then create it; one that exists but is not writable does not.
    return ::access(system_folder, W_OK) == 0 || (::access(system_folder, F_OK) != 0 && ::access("/var/lib", W_OK) == 0);
}

bool is_journal_name(const std::string& name) {
    const std::string prefix = "kept-", suffix = ".journal";
    // The size test comes first: it asks for at least one character between prefix and suffix and
    // keeps the subtraction below from wrapping. "kept-.journal", 13 characters, is refused.
    return name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool same_file(const std::string& one, const std::string& other) {
    std::error_code error;
    // Compares the files themselves, so a relative path or a link to the journal still matches. A
    // path that cannot be resolved gives false instead of an exception.
    return std::filesystem::equivalent(one, other, error);
}

void warn_of(const std::string& path) {
    const auto bytes = read_journal_file(path);
    if (const auto* refused = std::get_if<std::string>(&bytes)) {
        UPDATER_LOG(Warning) << Lumora::noSeparator << "A journal of kept bytes was left by an earlier run: " << path
                             << ", which cannot be restored: " << *refused;
        return;
    }
    const auto journal = std::get<KeptBytesJournal>(decode_journal(std::get<std::vector<unsigned char>>(bytes)));
    UPDATER_LOG(Warning) << Lumora::noSeparator << "A journal of kept bytes was left by an earlier run: " << path
                         << " (" << journal.sectors.size() << " sectors of the " << name_of(journal.flash)
                         << " flash of the " << journal.board << " board at " << journal.port << ", written "
                         << journal.written << "); put them back with: " << restore_command(path, journal.port);
}

}  // namespace

std::string journal_folder() {
    if (const std::string chosen = environment("LUMORA_STATE_DIR"); !chosen.empty()) {
        return chosen;
    }
    if (may_write_system_folder()) {
        return system_folder;
    }
    std::string state = environment("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only as an absolute path; a relative one is ignored, as XDG programs do.
    if (state.empty() || state.front() != '/') {
        state = environment("HOME") + "/.local/state";
    }
    return state + "/" + folder_name;
}

std::string make_journal_folder(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? "" : "it is not a directory";
    }
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
    }
    // EEXIST is accepted because another process may create the folder between stat() and mkdir().
    if (!error && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::error_code(errno, std::generic_category());
    }
    return error ? error.message() : "";
}

std::string journal_file_name(const std::string& port, FlashImage flash, long first_sector) {
    return "kept-" + port + (flash == FlashImage::fpga ? "-fpga-" : "-firmware-") + std::to_string(first_sector) +
           ".journal";
}

std::vector<std::string> journals_in(const std::string& folder) {
    std::vector<std::string> journals;
    std::error_code error;
    // A folder that cannot be opened, such as one not made yet, gives an empty list through the
    // error code.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (is_journal_name(entry.path().filename().string()) && entry.is_regular_file(error) &&
            !entry.is_symlink(error)) {
            journals.push_back(entry.path().string());
        }
    }
    // The directory iterator promises no order.
    std::sort(journals.begin(), journals.end());
    return journals;
}

std::string restore_command(const std::string& path, const std::string& port) {
    return "lumora_cx3_updater --restore " + path + " --port " + port;
}

void warn_of_journals_left(const std::optional<std::string>& restoring) {
    for (const std::string& path : journals_in(journal_folder())) {
        if (!restoring || !same_file(path, *restoring)) {
            warn_of(path);
        }
    }
}
