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

void log_cannot_write(const std::string& path, int error_number) {
    UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot write " << path << ": " << std::strerror(error_number);
}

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

}  // namespace

std::optional<OutputFile> OutputFile::create(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot write " << path << ": it is not a regular file";
        return std::nullopt;
    }
    std::string temporary = temporary_pattern(path);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        log_cannot_write(path, errno);
        return std::nullopt;
    }
    give_new_file_mode(fd);
    return OutputFile(path, std::move(temporary), fd);
}

// A second signal ends the process without running any destructor: the
// temporary file is named to the handler that ends it.
OutputFile::OutputFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {
    usb::remove_on_forced_stop(temporary_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
        usb::remove_on_forced_stop("");
        fd_ = -1;
    }
}

bool OutputFile::write(const unsigned char* data, std::size_t size) {
    if (!write_whole(fd_, data, size)) {
        log_cannot_write(path_, errno);
        return false;
    }
    return true;
}

bool OutputFile::commit() {
    if (::fsync(fd_) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        log_cannot_write(path_, errno);
        discard();
        return false;
    }
    usb::remove_on_forced_stop("");
    ::close(fd_);
    fd_ = -1;
    return true;
}
