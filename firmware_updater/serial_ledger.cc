#include "firmware_updater/serial_ledger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/serial_text.h"
#include "firmware_updater/whole_write.h"

namespace {

constexpr std::uint64_t no_serial_number = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = line.find_first_not_of(" \t");
    while (start != std::string_view::npos) {
        const std::size_t end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : line.find_first_not_of(" \t", end);
    }
    return words;
}

std::optional<std::uint64_t> number_of(std::string_view word) {
    const auto decoded = decode_serial_text(std::string(word));
    if (const auto* serial = std::get_if<SerialNumber>(&decoded)) {
        return serial_value(*serial);
    }
    return std::nullopt;
}

// Why one line of the ledger is malformed, or nothing; `contents` takes what it says.
std::optional<std::string> take_line(std::string_view line, LedgerContents& contents, bool& has_range) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty() || words.front().front() == '#') {
        return std::nullopt;
    }
    const std::string_view keyword = words.front();
    if (!has_range) {
        if (keyword != "range" || words.size() != 3) {
            return "the first line must be \"range FIRST LAST\"";
        }
        const auto first = number_of(words[1]);
        const auto last = number_of(words[2]);
        if (!first || !last || *first > *last || *last == no_serial_number) {
            return "the range must be two hexadecimal numbers of up to 16 digits, the first not above the last, "
                   "below ffffffffffffffff";
        }
        contents.first = *first;
        contents.last = *last;
        has_range = true;
        return std::nullopt;
    }
    const bool claim = keyword == "claim" && words.size() == 4;
    const bool outcome = (keyword == "done" || keyword == "failed") && words.size() == 2;
    if (!claim && !outcome) {
        return "expected \"claim N PORT TIME\", \"done N\" or \"failed N\"";
    }
    const auto number = number_of(words[1]);
    if (!number || *number < contents.first || *number > contents.last) {
        return "the number " + std::string(words[1]) + " is not in the range";
    }
    if (claim) {
        if (contents.highest_claim && *number <= *contents.highest_claim) {
            return "the number " + std::string(words[1]) + " is claimed after a higher or equal one";
        }
        contents.highest_claim = number;
        ++contents.claims;
    } else if (!contents.highest_claim || *number > *contents.highest_claim) {
        return "the number " + std::string(words[1]) + " has an outcome but no claim before it";
    }
    return std::nullopt;
}

// The descriptor of the ledger, closed (and its lock dropped) on every path out.
class LedgerFile {
public:
    explicit LedgerFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)) {}
    ~LedgerFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LedgerFile(const LedgerFile&) = delete;
    LedgerFile& operator=(const LedgerFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// The errno of a failure, after the Error line that names the ledger.
void log_file_error(const char* what, const std::string& path, int error) {
    UPDATER_LOG(Error) << Lumora::noSeparator << "Cannot " << what << " the serial number ledger " << path << ": "
                       << std::strerror(error);
}

std::optional<std::string> read_whole(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

bool append_and_sync(int fd, const std::string& line) { return write_whole_and_sync(fd, line.data(), line.size()); }

std::string range_text(const LedgerContents& contents) {
    return "0x" + serial_hex_digits(contents.first) + " to 0x" + serial_hex_digits(contents.last);
}

void log_used_up(const std::string& path, const LedgerContents& contents) {
    UPDATER_LOG(Error) << Lumora::noSeparator << "The serial number ledger " << path
                       << " is used up: every number of its range " << range_text(contents) << " is claimed";
}

// The ledger read and parsed under the lock the caller holds; nothing after the Error line.
std::optional<LedgerContents> read_ledger(const LedgerFile& file, const std::string& path) {
    const auto text = read_whole(file.fd());
    if (!text) {
        log_file_error("read", path, errno);
        return std::nullopt;
    }
    auto parsed = parse_ledger(*text);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        UPDATER_LOG(Error) << Lumora::noSeparator << "The serial number ledger " << path << " is malformed: " << *why;
        return std::nullopt;
    }
    return std::get<LedgerContents>(parsed);
}

}  // namespace

std::variant<LedgerContents, std::string> parse_ledger(std::string_view text) {
    LedgerContents contents;
    bool has_range = false;
    unsigned long number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // A line is appended whole with its newline: a part of one is not a claim to guess at.
            return "line " + std::to_string(number) + ": the file ends inside a line";
        }
        if (auto why = take_line(text.substr(0, end), contents, has_range)) {
            return "line " + std::to_string(number) + ": " + *why;
        }
        text.remove_prefix(end + 1);
    }
    if (!has_range) {
        return std::string("no \"range FIRST LAST\" line");
    }
    return contents;
}

std::optional<std::uint64_t> next_number(const LedgerContents& contents) {
    if (!contents.highest_claim) {
        return contents.first;
    }
    if (*contents.highest_claim >= contents.last) {
        return std::nullopt;
    }
    return *contents.highest_claim + 1;
}

std::string claim_line(std::uint64_t number, const std::string& port, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char time_text[32];
    std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return "claim " + serial_hex_digits(number) + " " + port + " " + time_text + "\n";
}

std::optional<SerialLedger> SerialLedger::open(const std::string& path) {
    const LedgerFile file(path);
    // Locked as for a claim: another station's line is read whole or not at all.
    if (file.fd() < 0 || !lock_exclusively(file.fd())) {
        log_file_error(errno == ENOENT ? "read" : "open", path, errno);
        return std::nullopt;
    }
    const auto contents = read_ledger(file, path);
    if (!contents) {
        return std::nullopt;
    }
    if (!next_number(*contents)) {
        log_used_up(path, *contents);
        return std::nullopt;
    }
    return SerialLedger(path);
}

SerialLedger::Claim SerialLedger::claim(const std::string& port) const {
    const LedgerFile file(path_);
    if (file.fd() < 0 || !lock_exclusively(file.fd())) {
        log_file_error("open", path_, errno);
        return {};
    }
    const auto contents = read_ledger(file, path_);
    if (!contents) {
        return {};
    }
    const auto number = next_number(*contents);
    if (!number) {
        log_used_up(path_, *contents);
        return {Claim::Result::used_up, 0};
    }
    if (!append_and_sync(file.fd(), claim_line(*number, port, std::chrono::system_clock::now()))) {
        log_file_error("write", path_, errno);
        return {};
    }
    return {Claim::Result::claimed, *number};
}

bool SerialLedger::record_outcome(std::uint64_t number, bool done) const {
    const LedgerFile file(path_);
    if (file.fd() < 0 || !lock_exclusively(file.fd())) {
        log_file_error("open", path_, errno);
        return false;
    }
    if (!append_and_sync(file.fd(), std::string(done ? "done " : "failed ") + serial_hex_digits(number) + "\n")) {
        log_file_error("write", path_, errno);
        return false;
    }
    return true;
}
