#include "firmware_updater/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/json_lines.h"
#include "firmware_updater/whole_write.h"

namespace {

void log_cannot_record(const std::string& path, const std::string& why) {
    UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot record to " << path << ": " << why;
}

// flock() keeps other processes out; the boards of one run share one open
// file, which flock does not tell apart.
std::mutex& appending() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// A FIFO or a device is refused before it is opened (opening a FIFO would
// wait for a reader), and again after, in case the name changed meanwhile.
std::optional<RecordFile> RecordFile::open(const std::string& path) {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        log_cannot_record(path, "it is not a regular file");
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        log_cannot_record(path, std::strerror(errno));
        return std::nullopt;
    }
    RecordFile file(path, fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        log_cannot_record(path, "it is not a regular file");
        return std::nullopt;
    }
    return file;
}

RecordFile::RecordFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

RecordFile::RecordFile(RecordFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RecordFile::~RecordFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RecordFile::append(const nlohmann::ordered_json& object) const {
    const std::string line = json_line(object);
    const std::lock_guard in_process(appending());
    if (!lock_exclusively(fd_)) {
        log_cannot_record(path_, std::strerror(errno));
        return false;
    }
    const bool on_disk = write_whole_and_sync(fd_, line.data(), line.size());
    const int error = errno;
    ::flock(fd_, LOCK_UN);
    if (!on_disk) {
        log_cannot_record(path_, std::strerror(error));
    }
    return on_disk;
}
