#ifndef LUMORA_FIRMWARE_UPDATER_SERIAL_LEDGER_H
#define LUMORA_FIRMWARE_UPDATER_SERIAL_LEDGER_H

// Where a station takes the serial numbers it writes: a text file that the
// operator starts with the range the line may hand out, and to which every
// claim and its outcome are appended, one line each:
//
//   # line 3, boards of January       (comments and blank lines are kept)
//   range 0x1000 0x10ff
//   claim 0000000000001000 2-1.1 2027-01-01T11:02:26Z
//   done 0000000000001000
//   claim 0000000000001001 2-1.2 2027-01-01T11:02:31Z
//   failed 0000000000001001
//
// Numbers are hexadecimal as --usb-write-serial takes them (up to 16 digits,
// "0x" before them or not); the station writes 16 digits. The next number is
// the one after the highest claimed (the range's first before any claim), so
// that a number once claimed is never handed out again, whether its write
// succeeded or not. A claim is appended and flushed to disk under an
// exclusive flock(2) of the file before the number goes to any board:
// stations on one machine share a ledger, and a station killed after its
// claim leaves the claim behind it. The last number of all, ffffffffffffffff,
// is what an erased EEPROM or flash holds, "no serial number": no range holds it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct LedgerContents {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> highest_claim;
    unsigned long claims = 0;
};

// The ledger's contents, or why it is malformed ("line 3: ...").
std::variant<LedgerContents, std::string> parse_ledger(std::string_view text);

// The number the next claim gets; nothing once the range is used up.
std::optional<std::uint64_t> next_number(const LedgerContents& contents);

// "claim 0000000000001000 2-1.1 2027-01-01T11:02:26Z"
std::string claim_line(std::uint64_t number, const std::string& port, std::chrono::system_clock::time_point when);

class SerialLedger {
public:
    // The ledger at `path`, checked: nothing once the Error line says that it
    // is missing, cannot be read or written, is malformed or used up.
    static std::optional<SerialLedger> open(const std::string& path);

    struct Claim {
        enum class Result { claimed, used_up, failed };
        Result result = Result::failed;
        std::uint64_t number = 0;
    };
    // The next number, claimed for the board at `port` and on disk once this
    // returns `claimed`; any other result after the Error line that says why.
    Claim claim(const std::string& port) const;
    // "done N" or "failed N" after the claim of N; false after the Error line.
    bool record_outcome(std::uint64_t number, bool done) const;

    const std::string& path() const { return path_; }

private:
    explicit SerialLedger(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

#endif
