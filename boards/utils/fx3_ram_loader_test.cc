/*
 * Runs the FX3 RAM loader against a virtual board and compares its result code, its standard
 * output and the requests that reached the board. Small builders put boot images together word by
 * word, temporary files carry them to the loader, and the fixture captures output and log.
 * Afterwards the board gives back its transcript, RAM contents and start address; a fault rule
 * added before a download makes one chosen request fail. An image refused by a check has to leave
 * the transcript empty. The last two tests use no board and only read files into a buffer.
 */
#include "boards/utils/fx3_ram_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "testing/virtual_board/transcript.h"
#include "usb/control_request.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One section record to build. `words` must not be empty: its length word would be 0, which the
// loader reads as the start of the end record.
struct Section {
    std::uint32_t address;
    std::vector<std::uint32_t> words;
};

// Low byte first, the order in which the loader's word_at puts a word together again: 0x40012345
// is stored as 45 23 01 40.
void append_word(Bytes& image, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        image.push_back(static_cast<unsigned char>(word >> shift));
    }
}

// A boot image with a correct checksum, unless `checksum_error` shifts it.
Bytes boot_image(const std::vector<Section>& sections, std::uint32_t entry, std::uint32_t checksum_error = 0) {
    // Control byte 0x00 keeps bit 0 clear, so the image counts as executable, and 0xB0 is the one
    // image type that check_header lets through.
    Bytes image = {'C', 'Y', 0x00, 0xB0};
    std::uint32_t sum = 0;
    for (const Section& section : sections) {
        append_word(image, static_cast<std::uint32_t>(section.words.size()));
        append_word(image, section.address);
        for (std::uint32_t word : section.words) {
            append_word(image, word);
            // Only data words count towards the checksum. Lengths, addresses and the entry address
            // stay out of it, as in checksum_matches, and the unsigned sum wraps at 32 bits on
            // both sides.
            sum += word;
        }
    }
    append_word(image, 0);
    append_word(image, entry);
    append_word(image, sum + checksum_error);
    return image;
}

// Section records only: the file ends where an end record would start.
Bytes image_without_end_record(const std::vector<Section>& sections) {
    Bytes image = boot_image(sections, 0);
    // The 12 bytes dropped are the three words of the end record: zero length, entry address and
    // checksum. What is left ends on a record boundary, so tests can append a broken record of
    // their own.
    image.resize(image.size() - 12);
    return image;
}

// Reproducible data that depends on the seed. The step between words is odd, so no two words of
// one section are equal modulo 2^32, and a chunk written at the wrong place shows up in the RAM
// comparison.
std::vector<std::uint32_t> counting_words(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint32_t> words(count);
    for (std::size_t i = 0; i < count; ++i) {
        words[i] = seed * 0x01000193u + static_cast<std::uint32_t>(i) * 0x9E3779B9u;
    }
    return words;
}

Bytes bytes_of(const std::vector<std::uint32_t>& words) {
    Bytes bytes;
    for (std::uint32_t word : words) {
        append_word(bytes, word);
    }
    return bytes;
}

// A file under the test's temporary folder, removed afterwards.
class TempFile {
public:
    // The stream is closed when the constructor ends, so the contents are in the file before a
    // test passes its path to the loader.
    explicit TempFile(const Bytes& contents) : path_(unique_path()) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // The destructor removes the file, so a copy going out of scope would take it away from the
    // other owner.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const char* path() const { return path_.c_str(); }

    // Creates an empty file to reserve the name, since mkstemp replaces the six X in place inside
    // `pattern`. The descriptor is not needed further; callers reopen or replace the file by its
    // path.
    static std::string unique_path() {
        std::string pattern = ::testing::TempDir() + "fx3_image_XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) {
            ::close(fd);
        }
        return pattern;
    }

private:
    std::string path_;
};

// A path that exists but cannot be opened as a file, whoever runs the test.
class BoundSocket {
public:
    BoundSocket() : path_(TempFile::unique_path()), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        // bind creates the socket's file itself and fails when the path already exists, so the
        // placeholder left by unique_path has to go first.
        std::remove(path_.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zero-filled and the copy stops one byte short of the array, so the path
        // stays null-terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~BoundSocket() {
        ::close(fd_);
        std::remove(path_.c_str());
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    // Tests assert this first: without a bound socket the path would not exist, and the loader
    // would fail at its stat step (-1) instead of at opening (-3).
    bool bound() const { return bound_; }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    int fd_;
    bool bound_ = false;
};

// The setup of each request as the board saw it and its result, without the data.
std::vector<std::string> requests(const virtual_board::Transcript& transcript) {
    std::vector<std::string> lines;
    for (const virtual_board::TranscriptEntry& entry : transcript) {
        const std::string line = virtual_board::format_transcript_line(entry);
        // The data is the last field of a transcript line, so cutting at the last space leaves
        // request type, request, value, index, length and result, such as "40 a0 0800 0002 352
        // 352". The first four are hexadecimal, the last two decimal.
        lines.push_back(line.substr(0, line.rfind(' ')));
    }
    return lines;
}

struct Download {
    int result;
    std::string out;  // standard output
};

// Base of the tests that download to a board. `download` pairs the loader's result with what it
// printed, while messages sent through the logger end up in `log`; the two channels are checked
// apart because record faults are printed and file or header faults are logged.
class Fx3RamLoaderTest : public virtual_board::VirtualBoardTest {
protected:
    void SetUp() override {
        config().name = "CYBOOT";
        config().speed = "480";
    }

    Download download(const char* path) {
        ::testing::internal::CaptureStdout();
        const int result = LoadApplicativeFirmwareToFx3RAM::download_to_ram(handle(), path);
        // The loader prints with printf and puts, so text may still sit in the stdio buffer; it
        // has to reach the capture before the capture is read.
        std::fflush(stdout);
        return Download{result, ::testing::internal::GetCapturedStdout()};
    }

    Download download(const Bytes& image) {
        // The file lives until this function returns. That is long enough, because download_to_ram
        // reads the whole image into memory before it sends the first request.
        const TempFile file(image);
        return download(file.path());
    }

    void expect_ram_holds(const Section& section) {
        EXPECT_EQ(board().ram_bytes(section.address, 4 * section.words.size()), bytes_of(section.words))
            << "section at 0x" << std::hex << section.address;
    }

    Lumora::ScopedLogCapture log{Lumora::LogLevel::Trace};
};

TEST_F(Fx3RamLoaderTest, SendsSectionsInChunksThenStartsAtTheEntryAddress) {
    // 600 words are 2,400 bytes, which go out as one full chunk of 2,048 and a rest of 352.
    const Section first{0x20000, counting_words(600, 1)};
    // 4,096 bytes from 0x2FC00 cross 0x30000. The second chunk starts at 0x2FC00 + 0x800 =
    // 0x30400, so the index, which carries the upper 16 address bits, has to change from 0002 to
    // 0003 along with the value.
    const Section across_64k{0x2FC00, counting_words(1024, 2)};

    const Download run = download(boot_image({first, across_64k}, 0x40012345));

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    // The last request is the start: no data, and the entry address 0x40012345 split into value
    // 2345 and index 4001.
    EXPECT_THAT(requests(board().transcript()), ElementsAre("40 a0 0000 0002 2048 2048",
                                                            "40 a0 0800 0002 352 352",
                                                            "40 a0 fc00 0002 2048 2048",
                                                            "40 a0 0400 0003 2048 2048",
                                                            "40 a0 2345 4001 0 0"));
    expect_ram_holds(first);
    expect_ram_holds(across_64k);
    // The sections do not overlap, so 6,496 bytes in RAM means that nothing was written outside
    // them.
    EXPECT_EQ(board().ram().size(), 4u * (600 + 1024));
    EXPECT_EQ(board().start_address(), 0x40012345u);
    EXPECT_THAT(log.lines(), IsEmpty());
}

// The front end reads and checks the image before it opens the board, then
// hands over the bytes it checked.
TEST_F(Fx3RamLoaderTest, ImageReadFirstIsSentAsRead) {
    const Section section{0x20000, counting_words(600, 1)};
    const Bytes image = boot_image({section}, 0x20000);
    const TempFile file(image);

    Bytes read;
    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_boot_image(file.path(), read), 0);
    EXPECT_EQ(read, image);
    // read_boot_image takes no device handle, so the check of the file leaves the board untouched;
    // requests start with the call below.
    EXPECT_THAT(board().transcript(), IsEmpty());

    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::download_image_to_ram(handle(), read), 0);
    EXPECT_THAT(requests(board().transcript()),
                ElementsAre("40 a0 0000 0002 2048 2048", "40 a0 0800 0002 352 352", "40 a0 0000 0002 0 0"));
    expect_ram_holds(section);
    EXPECT_EQ(board().start_address(), 0x20000u);
}

// The checksum is checked before the first section goes out: the controller
// RAM keeps what it held.
TEST_F(Fx3RamLoaderTest, ChecksumErrorIsRefusedBeforeAnythingIsSent) {
    const Section first{0x10000, counting_words(16, 3)};
    const Section second{0x40000, counting_words(700, 4)};

    // The trailing 1 makes the stored checksum one too high while all records stay well formed, so
    // the walk passes and only the sum can refuse the image.
    const Download run = download(boot_image({first, second}, 0x40000, 1));

    EXPECT_EQ(run.result, -4);
    EXPECT_EQ(run.out, "Checksum error in firmware binary\n");
    EXPECT_THAT(board().transcript(), IsEmpty());
    EXPECT_THAT(board().ram(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, ChecksumWrapsAroundAt32Bits) {
    // 0xFFFFFFFF + 2 wraps to 1, and the two 0x80000000 add up to 0, so the stored checksum is 1.
    // A sum kept in a wider type would not match it.
    const Section section{0x100, {0xFFFFFFFF, 0x00000002, 0x80000000, 0x80000000}};

    const Download run = download(boot_image({section}, 0x100));

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(board().start_address(), 0x100u);
}

// One way for the start request to end: the fault the board plays, then the result and the output
// expected from the loader.
struct StartOutcome {
    const char* name;
    virtual_board::FaultKind fault;
    int result;
    const char* out;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const StartOutcome& outcome, std::ostream* out) { *out << outcome.name; }

class StartRequestTest : public Fx3RamLoaderTest, public ::testing::WithParamInterface<StartOutcome> {
protected:
    void TearDown() override {
        // The limit is set through a free function, not on a handle, so it would outlast this test
        // if it were not put back.
        usb::set_request_timeout_ms(0);
        Fx3RamLoaderTest::TearDown();
    }
};

// A controller starting its firmware leaves the bus, perhaps before it
// answers: those endings are a start. A refusal leaves it in its boot loader.
TEST_P(StartRequestTest, FailsOnlyWhenTheBootLoaderRefusesIt) {
    // Keeps the NoAnswer case short: the loader would otherwise wait for the default limit of its
    // requests.
    usb::set_request_timeout_ms(200);
    // Eight words make 32 bytes and fit into one write, so request 1 is the RAM write and request
    // 2 the start.
    board().add_fault({.request = 0xA0, .nth = 2, .kind = GetParam().fault});

    const Download run = download(boot_image({{0x20000, counting_words(8, 5)}}, 0x20000));

    EXPECT_EQ(run.result, GetParam().result);
    EXPECT_EQ(run.out, GetParam().out);
    const std::vector<std::string> sent = requests(board().transcript());
    // Stops here on a wrong count, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "40 a0 0000 0002 32 32");
    // A prefix test: rfind from position 0 can only match at the start. The result field is left
    // out because it differs from fault to fault. Value and index equal those of the write, as the
    // section is loaded at its own entry address; the length of 0 tells the two apart.
    EXPECT_EQ(sent[1].rfind("40 a0 0000 0002 0 ", 0), 0u) << sent[1];
}

// The numbers printed are libusb codes: -9 is a stall, -4 no device, -1 an I/O error and -7 a
// timeout. The -7 expected as the result of the Stall case is the loader's own start_refused and
// has nothing to do with the timeout code.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartRequestTest,
    ::testing::Values(
        StartOutcome{"Stall", virtual_board::FaultKind::stall, -7, "The boot loader refused the start request: -9\n"},
        StartOutcome{"Gone", virtual_board::FaultKind::gone, 0, "Ignored error in control transfer: -4\n"},
        StartOutcome{"IoError", virtual_board::FaultKind::io_error, 0, "Ignored error in control transfer: -1\n"},
        StartOutcome{"NoAnswer", virtual_board::FaultKind::timeout, 0, "Ignored error in control transfer: -7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedShortFile {
    Bytes contents;
    const char* out;
};

// Loaded, it would never be started: the board would stay in its boot loader.
TEST_F(Fx3RamLoaderTest, ImageWithoutEndRecordIsRefusedBeforeAnythingIsSent) {
    // Header 4, record header 8 and ten words of 4 bytes put the end of the file at 52, the offset
    // where the walk looks for the next record and finds none.
    const Section section{0x30000, counting_words(10, 6)};

    const Download run = download(image_without_end_record({section}));

    EXPECT_EQ(run.result, -5);
    EXPECT_EQ(run.out, "Malformed firmware binary: no end record at offset 52\n");
    EXPECT_THAT(board().transcript(), IsEmpty());
    EXPECT_THAT(board().ram(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, FilesOfOneToFiveBytesAreRefusedAndSendNothing) {
    // With fewer than four bytes the header checks test only what is there and pass, so the
    // refusal comes from the record walk. That is why it is printed, with -5, and the log stays
    // empty. Four bytes reach the walk but hold no record; a fifth byte starts a record header
    // that cannot be complete.
    const MalformedShortFile cases[] = {
        {Bytes{'C'}, "Malformed firmware binary: file shorter than its 4-byte header at offset 0\n"},
        {Bytes{'C', 'Y'}, "Malformed firmware binary: file shorter than its 4-byte header at offset 0\n"},
        {Bytes{'C', 'Y', 0x00}, "Malformed firmware binary: file shorter than its 4-byte header at offset 0\n"},
        {Bytes{'C', 'Y', 0x00, 0xB0}, "Malformed firmware binary: no end record at offset 4\n"},
        {Bytes{'C', 'Y', 0x00, 0xB0, 0x00},
         "Malformed firmware binary: record header runs past the end of the file at offset 4\n"},
    };
    for (const MalformedShortFile& file : cases) {
        const Download run = download(file.contents);
        EXPECT_EQ(run.result, -5) << file.contents.size() << " bytes";
        EXPECT_EQ(run.out, file.out) << file.contents.size() << " bytes";
    }
    EXPECT_THAT(board().transcript(), IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

struct RamWriteFault {
    const char* name;
    virtual_board::FaultRule rule;
    const char* failed_request;
};

TEST_F(Fx3RamLoaderTest, RamWriteFailingMidwayStopsTheDownload) {
    // In both cases the second chunk of the first section fails, once with an error and once with
    // 100 of its 352 bytes accepted. The loader compares the count sent with the chunk size, so a
    // short write ends the download just like an error and is not resumed.
    const RamWriteFault faults[] = {
        {"stall", {.request = 0xA0, .nth = 2, .kind = virtual_board::FaultKind::stall}, "40 a0 0800 0002 352 -32"},
        {"short",
         {.request = 0xA0, .nth = 2, .kind = virtual_board::FaultKind::short_length, .short_length = 100},
         "40 a0 0800 0002 352 100"},
    };
    const Bytes image = boot_image({{0x20000, counting_words(600, 7)}, {0x50000, counting_words(4, 8)}}, 0x20000);
    for (const RamWriteFault& fault : faults) {
        // Both cases share one board, so the transcript and the rule of the case before are
        // dropped first.
        board().clear_transcript();
        board().clear_faults();
        board().add_fault(fault.rule);

        const Download run = download(image);

        EXPECT_EQ(run.result, -3) << fault.name;
        EXPECT_EQ(run.out, "Vendor write to FX3 RAM failed\nFailed to download data to FX3 RAM\n") << fault.name;
        EXPECT_THAT(requests(board().transcript()), ElementsAre("40 a0 0000 0002 2048 2048", fault.failed_request))
            << fault.name;
        // The start request belongs to the end record, which is not reached once a section has
        // failed; the second section is not sent either.
        EXPECT_FALSE(board().start_address().has_value()) << fault.name;
    }
}

// The observer hears where in the image each accepted request's data ends,
// and is interrupted before the loader's own line about a refused one.
TEST_F(Fx3RamLoaderTest, AProgressObserverFollowsTheImageAndMakesRoomForFailures) {
    // Header 4, record 8, 2,400 bytes at 12, record 8, 16 bytes at 2,420, end record 12.
    const Bytes image = boot_image({{0x20000, counting_words(600, 7)}, {0x50000, counting_words(4, 8)}}, 0x20000);
    std::vector<std::string> heard;
    const Lumora::ProgressObserver observer{[&heard](std::uint64_t done) { heard.push_back(std::to_string(done)); },
                                            [&heard] { heard.push_back("interrupted"); }};

    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::download_image_to_ram(handle(), image, &observer), 0);
    // Positions are offsets in the image, not counts of bytes sent: 12 + 2,048 = 2,060, then 12 +
    // 2,400 = 2,412, then 2,420 + 16 = 2,436. The 12 bytes of the end record are not reported,
    // because the start request carries no data.
    EXPECT_THAT(heard, ElementsAre("2060", "2412", "2436"));
    EXPECT_THAT(requests(board().transcript()), ElementsAre("40 a0 0000 0002 2048 2048", "40 a0 0800 0002 352 352",
                                                            "40 a0 0000 0005 16 16", "40 a0 0000 0002 0 0"));

    heard.clear();
    // The rule counts from the moment it is added: four requests have already gone out, yet the
    // second one of the next download fails.
    board().add_fault({.request = 0xA0, .nth = 2, .kind = virtual_board::FaultKind::stall});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::download_image_to_ram(handle(), image, &observer), -3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Vendor write to FX3 RAM failed\nFailed to download data to FX3 RAM\n");
    // The observer is interrupted once, by the request that failed, and both output lines follow
    // from that single failure.
    EXPECT_THAT(heard, ElementsAre("2060", "interrupted"));
}

// The write loop runs only while the length is above 0, so a zero or negative length counts as
// done and the data is not looked at.
TEST_F(Fx3RamLoaderTest, RamWriteOfNothingSendsNothing) {
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::ram_write(handle(), data, 0x1000, 0), 0);
    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::ram_write(handle(), data, 0x1000, -4), 0);
    EXPECT_THAT(board().transcript(), IsEmpty());
}

struct MalformedImage {
    const char* name;
    Bytes image;
    const char* out;
};

// Takes the image by value, so the shared `header` and `good_section` stay unchanged from case to
// case.
Bytes with_words(Bytes image, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t word : words) {
        append_word(image, word);
    }
    return image;
}

TEST_F(Fx3RamLoaderTest, MalformedRecordsAreRefusedBeforeAnythingIsSent) {
    const Bytes header = {'C', 'Y', 0x00, 0xB0};
    // 4 + 8 + 2,400 bytes: a record appended to this starts at offset 2,412. The offset reported
    // is that of the faulty record, not the place where the file ends.
    const Bytes good_section = image_without_end_record({{0x20000, counting_words(600, 9)}});
    // 0x40000000 words are 2^32 bytes, which is 0 in 32 bits. A walk in 32-bit arithmetic would
    // step from 4 to 12, take the three zero words there for an end record with a matching
    // checksum and accept the image; the 64-bit index prevents that. The case with a lone zero
    // length shows the order of the checks: the record header must fit before its length is read,
    // so the fault is the header and not the end record.
    const MalformedImage cases[] = {
        {"negative length", with_words(good_section, {0xFFFFFFFF, 0x20000, 1, 2}),
         "Malformed firmware binary: negative section length at offset 2412\n"},
        {"length whose byte count overflows", with_words(header, {0x40000000, 0x20000, 0, 0, 0}),
         "Malformed firmware binary: section data runs past the end of the file at offset 4\n"},
        {"data past the end", with_words(good_section, {3, 0x30000, 1, 2}),
         "Malformed firmware binary: section data runs past the end of the file at offset 2412\n"},
        {"record header cut after its length", with_words(header, {0}),
         "Malformed firmware binary: record header runs past the end of the file at offset 4\n"},
        {"one byte after the header", Bytes{'C', 'Y', 0x00, 0xB0, 0x00},
         "Malformed firmware binary: record header runs past the end of the file at offset 4\n"},
        {"end record without checksum", with_words(good_section, {0, 0x20000}),
         "Malformed firmware binary: end record runs past the end of the file at offset 2412\n"},
        {"end record with half a checksum", [&] {
             Bytes image = with_words(good_section, {0, 0x20000, 0});
             image.resize(image.size() - 2);
             return image;
         }(),
         "Malformed firmware binary: end record runs past the end of the file at offset 2412\n"},
    };
    for (const MalformedImage& malformed : cases) {
        const Download run = download(malformed.image);
        EXPECT_EQ(run.result, -5) << malformed.name;
        EXPECT_EQ(run.out, malformed.out) << malformed.name;
    }
    EXPECT_THAT(board().transcript(), IsEmpty());
    EXPECT_THAT(board().ram(), IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, ImageFillingTheWholeBufferIsAccepted) {
    // The largest size less file header, record header and end record leaves 524,264 bytes, or
    // 131,066 words, for one section.
    constexpr std::size_t words = (LoadApplicativeFirmwareToFx3RAM::max_image_size - 4 - 8 - 12) / 4;
    const Section section{0x10000000, counting_words(words, 10)};
    const Bytes image = boot_image({section}, 0x10000000);
    ASSERT_EQ(image.size(), 524288u);

    const Download run = download(image);

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board().transcript().size(), 257u);  // 255 full chunks, one of 2,024 bytes, the start
    expect_ram_holds(section);
    EXPECT_EQ(board().start_address(), 0x10000000u);
}

TEST_F(Fx3RamLoaderTest, OneByteMoreThanTheBufferIsRefused) {
    Bytes image = boot_image({{0x20000, counting_words(4, 11)}}, 0x20000);
    // The records at the front stay valid and the rest is zero padding, so only the size, one byte
    // over the limit, can cause the refusal. It happens while the file is read, hence the log
    // message and the general -2.
    image.resize(524289);
    const TempFile file(image);

    const Download run = download(file.path());

    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.out, std::string("Failed to read firmware file ") + file.path() + "\n");
    EXPECT_THAT(log.lines(), ElementsAre("[HAL][ERROR] File size exceeds maximum firmware image size "));
    EXPECT_THAT(board().transcript(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, PaddingAfterTheEndRecordUpToTheLimitIsIgnored) {
    const Section section{0x20000, counting_words(4, 12)};
    Bytes image = boot_image({section}, 0x20000);
    // The real image takes 40 bytes. The walk returns at the end record, so the 0xEE bytes behind
    // it are neither parsed as a record nor added to the checksum.
    image.resize(524288, 0xEE);

    const Download run = download(image);

    EXPECT_EQ(run.result, 0);
    EXPECT_THAT(requests(board().transcript()), ElementsAre("40 a0 0000 0002 16 16", "40 a0 0000 0002 0 0"));
}

// `code` is what read_firmware_image returns. download_to_ram turns any of these into -2, and its
// own -4 and -5 mean a checksum error and malformed records.
struct FileCheck {
    const char* name;
    Bytes contents;
    int code;
    const char* message;
};

TEST_F(Fx3RamLoaderTest, HeaderChecksRefuseTheFileAndSendNothing) {
    // The first three files would also fail the record walk, since none has room for an end
    // record; getting the header's message shows that the header is checked first. The two short
    // ones show that a check applies as soon as the bytes it tests are present.
    const FileCheck checks[] = {
        {"wrong signature", {'C', 'X', 0x00, 0xB0, 0, 0, 0, 0}, -4,
         "[HAL][ERROR] Image does not have 'CY' at start. aborting "},
        {"data-only image", {'C', 'Y', 0x01, 0xB0, 0, 0, 0, 0}, -5, "[HAL][ERROR] Image does not contain executable code "},
        {"other image type", {'C', 'Y', 0x00, 0xB1, 0, 0, 0, 0}, -6, "[HAL][ERROR] Not a normal FW binary with checksum "},
        {"wrong signature, short file", {'Y', 'C'}, -4, "[HAL][ERROR] Image does not have 'CY' at start. aborting "},
        {"data-only image, short file", {'C', 'Y', 0x03}, -5, "[HAL][ERROR] Image does not contain executable code "},
    };
    for (const FileCheck& check : checks) {
        const TempFile file(check.contents);
        Bytes buffer(LoadApplicativeFirmwareToFx3RAM::max_image_size);
        // The same file is read twice, here directly and below through a download, and each read
        // logs its message again; clearing in between lets each be checked alone.
        log.clear();
        EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_firmware_image(file.path(), buffer.data(), nullptr),
                  check.code)
            << check.name;
        EXPECT_THAT(log.lines(), ElementsAre(check.message)) << check.name;

        log.clear();
        const Download run = download(file.path());
        EXPECT_EQ(run.result, -2) << check.name;
        EXPECT_EQ(run.out, std::string("Failed to read firmware file ") + file.path() + "\n") << check.name;
        EXPECT_THAT(log.lines(), ElementsAre(check.message)) << check.name;
    }
    EXPECT_THAT(board().transcript(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, MissingFileCannotBeStatted) {
    const std::string path = ::testing::TempDir() + "fx3_image_that_does_not_exist.img";
    Bytes buffer(LoadApplicativeFirmwareToFx3RAM::max_image_size);

    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_firmware_image(path.c_str(), buffer.data(), nullptr), -1);
    const Download run = download(path.c_str());

    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.out, "Failed to read firmware file " + path + "\n");
    // Two lines, because both calls above try the file for themselves. The space at the end comes
    // from the logger, which puts one after each item streamed into it.
    EXPECT_THAT(log.lines(), ElementsAre("[HAL][ERROR] Failed to stat file " + path + " ",
                                         "[HAL][ERROR] Failed to stat file " + path + " "));
    EXPECT_THAT(board().transcript(), IsEmpty());
}

TEST_F(Fx3RamLoaderTest, FileThatCannotBeOpenedIsNotFound) {
    // A socket passes the stat step but cannot be opened as a file, even by root, for whom a file
    // without read permission would still open.
    const BoundSocket socket;
    ASSERT_TRUE(socket.bound());
    Bytes buffer(LoadApplicativeFirmwareToFx3RAM::max_image_size);

    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_firmware_image(socket.path(), buffer.data(), nullptr), -3);
    const Download run = download(socket.path());

    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.out, std::string("Failed to read firmware file ") + socket.path() + "\n");
    EXPECT_THAT(log.lines(), ElementsAre("[HAL][ERROR] File not found ", "[HAL][ERROR] File not found "));
}

TEST_F(Fx3RamLoaderTest, EmptyFileIsReadAsNothingAndRefused) {
    const TempFile file(Bytes{});

    const Download run = download(file.path());

    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.out, std::string("Failed to read firmware file ") + file.path() + "\n");
    // An empty file has no code of its own: read_firmware_image would return 0, and
    // read_boot_image treats any result that is not positive as a file it could not read.
    EXPECT_THAT(log.lines(), ElementsAre(std::string("[HAL][ERROR] Cannot read ") + file.path() + ": it holds no byte "));
    EXPECT_THAT(board().transcript(), IsEmpty());
}

// A directory has a size but yields no bytes: no image, nothing sent.
TEST_F(Fx3RamLoaderTest, DirectoryGivesNoImage) {
    std::string folder = ::testing::TempDir() + "fx3_folder_XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // A precondition of the test: with a size of 0 the folder could be refused as an empty file,
    // and the directory case would not be exercised.
    ASSERT_GT(status.st_size, 0);

    const Download run = download(folder.c_str());
    ::rmdir(folder.c_str());

    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.out, "Failed to read firmware file " + folder + "\n");
    EXPECT_THAT(log.lines(), ElementsAre("[HAL][ERROR] Cannot read " + folder + ": it is a directory "));
    EXPECT_THAT(board().transcript(), IsEmpty());
}

TEST(ReadFirmwareImage, ReturnsTheSizeAndTheWholeFile) {
    const Bytes image = boot_image({{0x20000, counting_words(30, 13)}}, 0x20000);
    const TempFile file(image);
    // Filled with zeros so that the byte right after the 144 bytes of the image shows whether the
    // copy went past its end.
    Bytes buffer(LoadApplicativeFirmwareToFx3RAM::max_image_size, 0);

    EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_firmware_image(file.path(), buffer.data(), nullptr),
              static_cast<int>(image.size()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
    EXPECT_EQ(buffer[image.size()], 0);
}

TEST(ReadFirmwareImage, ControlByteSelectsTheEepromSize) {
    const int sizes[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
    for (unsigned char selector = 0; selector < 8; ++selector) {
        // The shift puts the selector into bits 3 to 1 and leaves bit 0 clear, which would
        // otherwise mark the image as having no executable code. Selector 3 gives control byte
        // 0x06 and 1024 << 3 = 8192.
        const TempFile file(Bytes{'C', 'Y', static_cast<unsigned char>(selector << 1), 0xB0});
        Bytes buffer(LoadApplicativeFirmwareToFx3RAM::max_image_size);
        int eeprom_size = -1;
        // Four bytes are enough here: read_firmware_image checks the header only, so a file
        // without any record is still returned with its size.
        EXPECT_EQ(LoadApplicativeFirmwareToFx3RAM::read_firmware_image(file.path(), buffer.data(), &eeprom_size), 4);
        EXPECT_EQ(eeprom_size, sizes[selector]) << "bits 3..1 = " << int{selector};
    }
}

}  // namespace
