/*
 * Turns the sectors kept from one erase block into a self-checking file image and back, and reads
 * such a file from disk. encode_journal lays down a text header, the raw bytes and a checksum over
 * both. decode_journal works inwards: the first line, then the checksum, then decode_fields, which
 * takes the header lines in file order from a HeaderReader and has fields_refused and
 * sectors_refused judge their values. read_journal_file passes what it read through the same
 * decoding. A refusal travels up as a phrase without a subject, so that the caller can put the
 * file's name before it.
 */
#include "firmware_updater/kept_bytes_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "firmware_updater/crc32.h"
#include "firmware_updater/device_selection.h"
#include "firmware_updater/operation_inputs.h"
#include "usb/port_path.h"

namespace {

// Ends in a space because the version follows directly. The two are kept apart so that
// decode_journal can tell a journal of another version from a file that is no journal.
const std::string magic = "lumora_cx3_updater kept bytes journal ";
const std::string version = "1";
// "crc32 " and eight hexadecimal digits, then a newline.
constexpr std::size_t checksum_line_size = 15;
// The header and the bytes of a whole erase block, with room to spare.
constexpr std::size_t most_journal_bytes = 128 * 1024;

std::string checksum_line(std::uint32_t crc) {
    // One byte more than the line, for the NUL that snprintf adds. The zero padding of %08x keeps
    // the line at 15 characters even for a small value, and decode_journal counts on that length
    // to find where the line starts.
    char line[checksum_line_size + 1];
    std::snprintf(line, sizeof line, "crc32 %08x\n", crc);
    return line;
}

// These words are part of the file format as well as of the messages: decode_fields compares the
// flash line with the same two, so both places must change together.
const char* flash_word(FlashImage flash) { return flash == FlashImage::fpga ? "FPGA" : "firmware"; }

// Decimal digits only, at most 9 of them; -1 for anything else.
long number_of(const std::string& text) {
    // Nine digits give at most 999999999, which fits even a 32-bit long, so std::stol below cannot
    // throw. Signs, spaces and hexadecimal are refused too, which leaves -1 free to mean failure.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return -1;
    }
    return std::stol(text);
}

// The header's lines, each "key value", in order; reads past each line's newline.
class HeaderReader {
public:
    // Keeps a reference to the bytes, which must outlive the reader and its copies. Lines are
    // looked for only before `end`, so the checksum line is never taken for a header line.
    HeaderReader(const std::vector<unsigned char>& bytes, std::size_t begin, std::size_t end)
        : bytes_(bytes), end_(end), at_(begin) {}

    // The value of the next line when it has this key.
    std::optional<std::string> next(const std::string& key) {
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
        const auto stop = bytes_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(begin, stop, '\n');
        if (newline == stop) {
            return std::nullopt;
        }
        const std::string line(begin, newline);
        // Moves on before the key is checked, so a line with the wrong key is used up as well.
        // After one missing or misplaced line the later keys are out of step, and decode_fields
        // refuses the header as a whole.
        at_ = static_cast<std::size_t>(newline - bytes_.begin()) + 1;
        // The space is part of the match, so a key that is only the beginning of a longer one does
        // not pass.
        if (line.rfind(key + " ", 0) != 0) {
            return std::nullopt;
        }
        return line.substr(key.size() + 1);
    }
    std::size_t at() const { return at_; }

private:
    const std::vector<unsigned char>& bytes_;
    std::size_t end_;
    std::size_t at_;
};

std::optional<std::vector<long>> sector_list(const std::string& text) {
    std::vector<long> sectors;
    std::istringstream words(text);
    // Splits at any white space. Empty text gives an empty list rather than a failure, and
    // fields_refused turns that away.
    for (std::string word; words >> word;) {
        const long sector = number_of(word);
        if (sector < 0) {
            return std::nullopt;
        }
        sectors.push_back(sector);
    }
    return sectors;
}

// Why the sectors cannot be those of one erase block of the flash, or nothing.
std::optional<std::string> sectors_refused(const KeptBytesJournal& journal) {
    const FlashCmd commands = command_set_of(journal.flash);
    for (std::size_t i = 0; i < journal.sectors.size(); ++i) {
        const long sector = journal.sectors[i];
        // The range is checked before order and block, so the sectors 65533 to 65536 are refused
        // for 65536 being outside the flash and not for crossing into another block.
        if (sector >= FlashCmd::addressable_sectors) {
            return "sector " + std::to_string(sector) + " is outside the flash (sectors 0 to " +
                   std::to_string(FlashCmd::addressable_sectors - 1) + ")";
        }
        // Equal neighbours are refused as well, so no sector can be listed twice.
        if (i > 0 && sector <= journal.sectors[i - 1]) {
            return std::string("its sectors are not in ascending order");
        }
        // For the FPGA flash this is 65536 / 4096 = 16 sectors. Sectors 17 and 31 both divide to
        // block 1, while 15 divides to block 0 and 16 to block 1.
        const long per_block = commands.erase_sector_size / commands.sector_size;
        if (sector / per_block != journal.sectors.front() / per_block) {
            return std::string("its sectors are not all in one erase block");
        }
    }
    return std::nullopt;
}

// The fields after the checksum has been found right: what they say must make sense.
std::optional<std::string> fields_refused(const KeptBytesJournal& journal, long data_size) {
    const FlashCmd commands = command_set_of(journal.flash);
    // Comes first because the block arithmetic in sectors_refused uses the flash's own sector
    // size, and the size of the data is worked out from the journal's.
    if (journal.sector_size != commands.sector_size) {
        return std::string("it is for the ") + flash_word(journal.flash) + " flash, whose sectors are " +
               std::to_string(commands.sector_size) + " bytes, but its sectors are " +
               std::to_string(journal.sector_size) + " bytes";
    }
    if (journal.sectors.empty()) {
        return std::string("it lists no sector");
    }
    if (auto refused = sectors_refused(journal)) {
        return refused;
    }
    if (!usb::parse_port_path(journal.port)) {
        return "its port is not a USB port path: " + journal.port;
    }
    if (supported_devices.count(journal.board) == 0) {
        return "it names no supported board: " + journal.board;
    }
    // Cannot overflow here: the sectors are known to be distinct and in one erase block, so the
    // product is at most the size of that block.
    const long expected = journal.sector_size * static_cast<long>(journal.sectors.size());
    if (data_size != expected) {
        return "it holds " + std::to_string(data_size) + " bytes of data, not the " + std::to_string(expected) +
               " of its sectors";
    }
    return std::nullopt;
}

// The lines after the first, up to `end`, where the checksum line starts.
std::variant<KeptBytesJournal, std::string> decode_fields(const std::vector<unsigned char>& bytes, HeaderReader header,
                                                          std::size_t end) {
    KeptBytesJournal journal;
    // The calls to next() must stay in the order in which encode_journal writes the lines. The
    // flash has a refusal of its own, since every later check depends on which flash it is.
    const auto flash = header.next("flash");
    if (!flash || (*flash != "FPGA" && *flash != "firmware")) {
        return std::string("it names no flash of the board");
    }
    journal.flash = *flash == "FPGA" ? FlashImage::fpga : FlashImage::firmware;
    const auto sector_size = header.next("sector-size");
    const long size = sector_size ? number_of(*sector_size) : -1;
    const auto sectors_text = header.next("sectors");
    const auto sectors = sectors_text ? sector_list(*sectors_text) : std::nullopt;
    const auto port = header.next("port");
    const auto board = header.next("board");
    const auto written = header.next("written");
    const auto data_text = header.next("data");
    const long data_size = data_text ? number_of(*data_text) : -1;
    if (size < 0 || !sectors || !port || !board || !written || data_size < 0) {
        return std::string("its header is not that of a journal of kept bytes");
    }
    journal.sector_size = size;
    journal.sectors = *sectors;
    journal.port = *port;
    journal.board = *board;
    journal.written = *written;
    // What lies between the header and the checksum line. The reader has stopped just after the
    // data line's newline, at or before `end`, so this is never negative.
    const long data_left = static_cast<long>(end - header.at());
    if (auto refused = fields_refused(journal, data_size)) {
        return *refused;
    }
    // Two different checks on the size: fields_refused held the header's number against the
    // sectors, and this one holds it against the bytes that are there.
    if (data_size != data_left) {
        return "it holds " + std::to_string(data_left) + " bytes of data where its header says " +
               std::to_string(data_size);
    }
    journal.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header.at()),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return journal;
}

}  // namespace

std::vector<unsigned char> encode_journal(const KeptBytesJournal& journal) {
    std::ostringstream header;
    header << magic << version << "\n"
           << "flash " << flash_word(journal.flash) << "\n"
           << "sector-size " << journal.sector_size << "\n"
           << "sectors";
    for (const long sector : journal.sectors) {
        header << " " << sector;
    }
    header << "\n"
           << "port " << journal.port << "\n"
           << "board " << journal.board << "\n"
           << "written " << journal.written << "\n"
           << "data " << journal.data.size() << "\n";
    const std::string text = header.str();
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), journal.data.begin(), journal.data.end());
    // Taken before the line itself is appended, so it covers the header and the data, and
    // decode_journal must leave off the last 15 bytes to get the same value.
    const std::string checksum = checksum_line(crc32_of(bytes.data(), bytes.size()));
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
}

std::variant<KeptBytesJournal, std::string> decode_journal(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) {
        return std::string("the file is empty");
    }
    // Without any newline, the first line is the whole file. It may still pass as the magic line,
    // but the length check further down then refuses it.
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    const std::string first(bytes.begin(), newline);
    if (first.rfind(magic, 0) != 0) {
        return std::string("it is not a journal of kept bytes");
    }
    // The version is judged before the checksum, since another version need not end in the same
    // kind of line.
    if (first != magic + version) {
        return "it is a journal of version " + first.substr(magic.size()) + ", which this updater does not read";
    }
    // The 0 for a short file keeps the unsigned subtraction from wrapping round.
    const std::size_t end = bytes.size() >= checksum_line_size ? bytes.size() - checksum_line_size : 0;
    const std::string last(bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end());
    // The length check makes sure that the checksum line starts after the first line, so the
    // reader handed to decode_fields begins at or before `end`.
    if (bytes.size() < first.size() + 1 + checksum_line_size || last.rfind("crc32 ", 0) != 0 || last.back() != '\n') {
        return std::string("it is cut short: the checksum line that ends a whole journal is missing");
    }
    if (last != checksum_line(crc32_of(bytes.data(), end))) {
        return std::string("its checksum does not match its contents");
    }
    return decode_fields(bytes, HeaderReader(bytes, first.size() + 1, end), end);
}

std::variant<std::vector<unsigned char>, std::string> read_journal_file(const std::string& path) {
    // Never a link: a journal is the updater's own file in its own folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno));
    }
    struct stat status {};
    std::vector<unsigned char> bytes;
    std::string refused;
    // Asks the open descriptor and not the path, so the answers are about the very file that is
    // read. Each branch only sets the reason, which lets all of them reach the one close().
    if (::fstat(fd, &status) != 0) {
        refused = std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        refused = "it is a directory";
    } else if (!S_ISREG(status.st_mode)) {
        refused = "it is not a regular file";
    } else if (static_cast<std::size_t>(status.st_size) > most_journal_bytes) {
        refused = "it is too large to be a journal of kept bytes";
    } else {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        const ssize_t got = ::read(fd, bytes.data(), bytes.size());
        // A single read must deliver the size found by fstat; fewer bytes count as a file that
        // changed. An empty file passes here with 0 of 0 bytes and is refused by decode_journal.
        if (got != static_cast<ssize_t>(bytes.size())) {
            refused = got < 0 ? std::strerror(errno) : "it changed while it was read";
        }
    }
    ::close(fd);
    if (!refused.empty()) {
        return refused;
    }
    // Decoded only to check it. The result is dropped and the raw bytes are returned, so a caller
    // that wants the fields decodes them again.
    if (const auto decoded = decode_journal(bytes); std::holds_alternative<std::string>(decoded)) {
        return std::get<std::string>(decoded);
    }
    return bytes;
}

// `index` is a position in journal.sectors, not a sector number: with sectors 17 to 20 of 4096
// bytes, sector 19 has index 2 and starts at byte 8192. It is not checked against the list's
// length.
std::size_t offset_of_sector(const KeptBytesJournal& journal, std::size_t index) {
    return index * static_cast<std::size_t>(journal.sector_size);
}
