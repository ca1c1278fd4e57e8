#include "firmware_updater/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/whole_write.h"
#include "usb/stop_request.h"

namespace {

// ".NAME.XXXXXX" beside NAME: hidden, and in the folder the rename must stay in.
std::string temporary_pattern(const std::string& path) {
    const std::filesystem::path file(path);
    // Appended to a string that starts with the dot: g++ 12 warns (-Wrestrict)
    // on a literal put before a string, which it inlines as an overlapping copy.
    std::string name = ".";
    name += file.filename().string();
    name += ".XXXXXX";
    return (file.parent_path() / name).string();
}

// mkstemp creates the file for its owner only; the output gets the mode of any
// new file.
void give_new_file_mode(int fd) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
}

// The name a rename gave is on disk once the folder that holds it is.
bool sync_folder_of(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Logged, or kept in `failure` where the caller has a line of its own.
void report_failure(const std::string& path, std::string* failure, const std::string& reason) {
    if (failure != nullptr) {
        *failure = reason;
        return;
    }
    UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot write " << path << ": " << reason;
}

}  // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path) { return create(path, nullptr); }

std::optional<OutputFile> OutputFile::create_private(const std::string& path, std::string& failure) {
    return create(path, &failure);
}

std::optional<OutputFile> OutputFile::create(const std::string& path, std::string* failure) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        report_failure(path, failure, "it is not a regular file");
        return std::nullopt;
    }
    std::string temporary = temporary_pattern(path);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        report_failure(path, failure, std::strerror(errno));
        return std::nullopt;
    }
    // mkostemp's own mode is the owner's only.
    if (failure == nullptr) {
        give_new_file_mode(fd);
    }
    return OutputFile(path, std::move(temporary), fd, failure);
}

// A second signal ends the process without running any destructor: the
// temporary file of a save is named to the handler that ends it. A private
// file is written in a moment, from the thread of any board: it is not.
OutputFile::OutputFile(std::string path, std::string temporary, int fd, std::string* failure)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), failure_(failure) {
    forced_stop_removes(temporary_);
}

void OutputFile::forced_stop_removes(const std::string& path) const {
    if (failure_ == nullptr) {
        usb::remove_on_forced_stop(path);
    }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)),
      failure_(other.failure_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        fd_ = std::exchange(other.fd_, -1);
        failure_ = other.failure_;
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
        forced_stop_removes("");
        fd_ = -1;
    }
}

bool OutputFile::write(const unsigned char* data, std::size_t size) {
    if (!write_whole(fd_, data, size)) {
        report(std::strerror(errno));
        return false;
    }
    return true;
}

bool OutputFile::commit() {
    if (::fsync(fd_) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        report(std::strerror(errno));
        discard();
        return false;
    }
    forced_stop_removes("");
    ::close(fd_);
    fd_ = -1;
    if (!sync_folder_of(path_)) {
        report(std::strerror(errno));
        return false;
    }
    return true;
}

void OutputFile::report(const std::string& reason) const { report_failure(path_, failure_, reason); }
