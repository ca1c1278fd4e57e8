// Bad input at the edges a user reaches: firmware paths that are not plain readable
// files, files that change while they are read, serial texts that are not a serial
// number, and boot images with a broken header or record. Each run must end with a
// clear message and the right status, and send the board nothing it should not get.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using virtual_board::lines_of;
using ::testing::IsEmpty;

std::vector<std::string> requests_of(const UpdaterRun& run) {
    std::vector<std::string> requests;
    for (const Transfer& transfer : run.transcript) {
        char text[32];
        std::snprintf(text, sizeof text, "%02x %02x %04x %04x %d", transfer.request_type, transfer.request,
                      transfer.value, transfer.index, transfer.length);
        requests.push_back(text);
    }
    return requests;
}

bool memories_untouched(const UpdaterRun& run) {
    const BoardMemories blank = blank_memories();
    for (Memory memory : {Memory::firmware_flash, Memory::fpga_flash, Memory::eeprom}) {
        const auto saved = run.after.of(memory);
        const Bytes& before = blank.of(memory);
        if (saved.size() != before.size() || !std::equal(saved.begin(), saved.end(), before.begin())) {
            return false;
        }
    }
    return run.ram.bytes.empty() && !run.ram.start_address;
}

const std::vector<std::string> kHolm = {"--board", "HOLM"};
const std::vector<std::string> kBootLoader = {"--board", "CYBOOT", "--speed", "480"};

class BadInputTest : public ::testing::Test {
protected:
    BadInputTest() : bench_(blank_memories()) {}

    const BoardBench& bench() const { return bench_; }

    // A valid FX3 boot image, for the operations that load one.
    Bytes boot_image_bytes() const {
        return boot_image({{0x40000000, pattern_bytes(64, 3)}}, 0x40000000);
    }

    // A file the given operation accepts: a boot image for the RAM load, any bytes to flash.
    std::string valid_file(const std::string& option, const std::string& name) const {
        return bench_.input(name, option == "--usb-recov" ? boot_image_bytes() : pattern_bytes(3 * 4096, 7));
    }

    static const std::vector<std::string>& board_for(const std::string& option) {
        return option == "--usb-recov" ? kBootLoader : kHolm;
    }

private:
    BoardBench bench_;
};

// What a refused firmware file looks like, per operation.
void expect_file_refused(const std::string& option, const std::string& path, const UpdaterRun& run) {
    EXPECT_FALSE(run.process.timed_out) << option << " " << path << " did not end";
    EXPECT_EQ(run.process.exit_status, 1) << run.process.err;
    EXPECT_THAT(run.transcript, IsEmpty()) << "nothing may reach the board";
    EXPECT_TRUE(run.saved && memories_untouched(run));
    if (option == "--usb-recov") {
        EXPECT_THAT(lines_of(run.process.out), Contains("Failed to read firmware file " + path));
        EXPECT_THAT(lines_of(run.process.err), Contains("Could not load firmware to RAM. Error: -2 "));
    } else {
        EXPECT_THAT(lines_of(run.process.err), Contains("[HAL][ERROR] Unable to read " + path + " "));
        EXPECT_THAT(lines_of(run.process.err), Contains("Error while flashing "));
    }
}

class FirmwarePathTest : public BadInputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirmwarePathTest, DirectoryIsRefused) {
    const std::string folder = bench().path("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const UpdaterRun run = bench().run(board_for(GetParam()), {GetParam(), folder});
    expect_file_refused(GetParam(), folder, run);
}

// Nobody writes to the FIFO: opening it must not hold the run for ever.
TEST_P(FirmwarePathTest, FifoWithoutWriterIsRefusedWithoutWaiting) {
    const std::string fifo = bench().path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const UpdaterRun run = bench().run(board_for(GetParam()), {GetParam(), fifo}, std::chrono::seconds(20));
    expect_file_refused(GetParam(), fifo, run);
}

// Root reads any file: the run gets a root without the right to bypass file permissions.
TEST_P(FirmwarePathTest, FileWithoutReadPermissionIsRefused) {
    const std::string file = valid_file(GetParam(), "unreadable.bin");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const std::vector<std::string> without_file_rights = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                                          "--inh-caps=-all", "--"};
    std::vector<std::string> probe = without_file_rights;
    probe.insert(probe.end(), {"head", "-c1", file});
    const virtual_board::RunResult can_read = virtual_board::run_process(probe, std::chrono::seconds(10));
    if (can_read.exit_status == 0 || can_read.err.find("Permission denied") == std::string::npos) {
        GTEST_SKIP() << "cannot drop root's right to read any file here (setpriv: " << can_read.err << ")";
    }

    const UpdaterRun run = bench().run(board_for(GetParam()), {GetParam(), file}, std::chrono::seconds(30),
                                       without_file_rights);

    expect_file_refused(GetParam(), file, run);
    if (std::string(GetParam()) == "--usb-recov") {
        EXPECT_THAT(lines_of(run.process.err), Contains("[HAL][ERROR] File not found "));
    }
}

struct Resize {
    const char* name;
    long new_size;
};

void PrintTo(const Resize& resize, std::ostream* out) { *out << resize.name << " to " << resize.new_size << " bytes"; }

class ResizedWhileReadTest : public BadInputTest,
                             public ::testing::WithParamInterface<std::tuple<const char*, Resize>> {};

// The file is cut short or grown by another program right after the updater's first
// read of it: half an image, or a mix of two, must not reach the board.
TEST_P(ResizedWhileReadTest, FileIsRefused) {
    const auto& [option, resize] = GetParam();
    const std::string file = valid_file(option, "changing.bin");
    // Ahead of the emulation's own preload library, which reads files without passing by.
    const std::vector<std::string> launcher = {"env", "LD_PRELOAD=" RESIZE_ON_READ_LIBRARY ":libumockdev-preload.so.0",
                                               "LUMORA_RESIZE_PATH=" + file,
                                               "LUMORA_RESIZE_TO=" + std::to_string(resize.new_size)};

    const UpdaterRun run = bench().run(board_for(option), {option, file}, std::chrono::seconds(30), launcher);

    expect_file_refused(option, file, run);
    EXPECT_THAT(lines_of(run.process.err), Contains("[HAL][ERROR] File changed size while it was read: " + file + " "));
}

const char* const kFileOperations[] = {"--usb-fpga", "--usb-fw", "--usb-recov"};

INSTANTIATE_TEST_SUITE_P(Operations, FirmwarePathTest, ::testing::ValuesIn(kFileOperations),
                         [](const auto& info) { return std::string(info.param + 6); });

INSTANTIATE_TEST_SUITE_P(Operations, ResizedWhileReadTest,
                         ::testing::Combine(::testing::ValuesIn(kFileOperations),
                                            ::testing::Values(Resize{"Cut", 6}, Resize{"Grown", 100000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) + 6) + "_" + std::get<1>(info.param).name;
                         });

struct SerialTextCase {
    const char* name;
    std::string text;
    int status;
    std::string message;  // the line that tells why; empty when none is due
};

void PrintTo(const SerialTextCase& text_case, std::ostream* out) { *out << text_case.name; }

class SerialTextTest : public BadInputTest, public ::testing::WithParamInterface<SerialTextCase> {};

// Whatever the text, the board sees at most the system identifier request, and its
// EEPROM and flashes stay as they were.
TEST_P(SerialTextTest, IsRefusedBeforeAnyWrite) {
    const SerialTextCase& text_case = GetParam();
    const UpdaterRun run = bench().run({"--board", "HOLM", "--system-id", "0x30"},
                                       {"--usb-write-serial", text_case.text});

    EXPECT_FALSE(run.process.timed_out);
    EXPECT_EQ(run.process.exit_status, text_case.status) << run.process.err;
    EXPECT_TRUE(run.saved && memories_untouched(run));
    const std::vector<std::string> err = lines_of(run.process.err);
    EXPECT_THAT(err, ::testing::Not(Contains(::testing::StartsWith("Writing serial"))));
    EXPECT_THAT(err, ::testing::Not(Contains("Done ")));
    if (text_case.message.empty()) {
        // An empty text names no serial number at all: no operation, no request.
        EXPECT_THAT(requests_of(run), IsEmpty());
    } else {
        EXPECT_THAT(err, Contains(text_case.message));
        EXPECT_THAT(requests_of(run), ElementsAre("c0 72 0000 0000 2"));
    }
}

const std::string kNotHex = "Error while flashing Serial: serial must only contains Hexadecimal characters ";
const std::string kTooLong = "Error while flashing Serial : Serial must be 64Bits max ";

INSTANTIATE_TEST_SUITE_P(
    Texts, SerialTextTest,
    ::testing::Values(SerialTextCase{"Empty", "", 0, ""},
                      SerialTextCase{"OneBlank", " ", 1, kNotHex},
                      SerialTextCase{"LeadingBlanks", "  12", 1, kNotHex},
                      SerialTextCase{"TrailingBlank", "12 ", 1, kNotHex},
                      SerialTextCase{"Tab", "\t12", 1, kNotHex},
                      SerialTextCase{"BlankAfterPrefix", "0x 12", 1, kNotHex},
                      SerialTextCase{"NonAsciiLetter", "\xc3\xa9", 1, kNotHex},
                      SerialTextCase{"InvalidUtf8", "\xff\xfe" "12", 1, kNotHex},
                      SerialTextCase{"SixteenNonAsciiBytes", std::string(16, '\x80'), 1, kNotHex},
                      SerialTextCase{"SeventeenDigits", "12345678901234567", 1, kTooLong},
                      SerialTextCase{"PrefixAndSeventeenDigits", "0x12345678901234567", 1, kTooLong},
                      SerialTextCase{"NineNonAsciiLetters", std::string(9, '\xc3') + std::string(9, '\xa9'), 1,
                                     kTooLong},
                      SerialTextCase{"HundredThousandDigits", std::string(100000, 'a'), 1, kTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

struct BootImageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    int status;
    std::string message;  // on standard error, or on standard output for the download's own lines
    bool sections_sent;   // the checksum is only known once every section went out
};

void PrintTo(const BootImageCase& image_case, std::ostream* out) { *out << image_case.name; }

class BootImageTest : public BadInputTest, public ::testing::WithParamInterface<BootImageCase> {};

void put_word(Bytes& image, std::size_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

// Two sections of 16 words at 0x40000000 and 0x40001000, then the end record.
constexpr std::size_t kSecondRecord = 4 + 8 + 64;
constexpr std::size_t kEndRecord = kSecondRecord + 8 + 64;

TEST_P(BootImageTest, IsRefusedWithItsReason) {
    Bytes image = boot_image({{0x40000000, pattern_bytes(64, 1)}, {0x40001000, pattern_bytes(64, 2)}}, 0x40000000);
    ASSERT_EQ(image.size(), kEndRecord + 12);
    GetParam().damage(image);
    const std::string file = bench().input("damaged.img", image);

    const UpdaterRun run = bench().run(kBootLoader, {"--usb-recov", file});

    EXPECT_FALSE(run.process.timed_out);
    EXPECT_EQ(run.process.exit_status, GetParam().status) << run.process.err;
    std::vector<std::string> lines = lines_of(run.process.err);
    const std::vector<std::string> out = lines_of(run.process.out);
    lines.insert(lines.end(), out.begin(), out.end());
    EXPECT_THAT(lines, Contains(GetParam().message));
    if (GetParam().sections_sent) {
        EXPECT_THAT(requests_of(run), ElementsAre("40 a0 0000 4000 64", "40 a0 1000 4000 64"));
    } else {
        EXPECT_THAT(requests_of(run), IsEmpty());
    }
    EXPECT_FALSE(run.ram.start_address) << "a damaged image must not be started";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BootImageTest,
    ::testing::Values(
        BootImageCase{"FirstSignatureByte", [](Bytes& b) { b[0] = 'X'; }, 1,
                      "[HAL][ERROR] Image does not have 'CY' at start. aborting ", false},
        BootImageCase{"SecondSignatureByte", [](Bytes& b) { b[1] = 'y'; }, 1,
                      "[HAL][ERROR] Image does not have 'CY' at start. aborting ", false},
        BootImageCase{"ControlByteDataOnly", [](Bytes& b) { b[2] |= 0x01; }, 1,
                      "[HAL][ERROR] Image does not contain executable code ", false},
        BootImageCase{"ImageType", [](Bytes& b) { b[3] = 0xB1; }, 1,
                      "[HAL][ERROR] Not a normal FW binary with checksum ", false},
        BootImageCase{"NegativeSectionLength", [](Bytes& b) { put_word(b, 4, 0xFFFFFFF0u); }, 1,
                      "Malformed firmware binary: negative section length at offset 4", false},
        BootImageCase{"SectionLengthPastTheFile", [](Bytes& b) { put_word(b, kSecondRecord, 0x00100000u); }, 1,
                      "Malformed firmware binary: section data runs past the end of the file at offset 76", false},
        BootImageCase{"HugeSectionLength", [](Bytes& b) { put_word(b, 4, 0x7FFFFFFFu); }, 1,
                      "Malformed firmware binary: section data runs past the end of the file at offset 4", false},
        BootImageCase{"EndRecordCut", [](Bytes& b) { b.resize(kEndRecord + 8); }, 1,
                      "Malformed firmware binary: end record runs past the end of the file at offset 148", false},
        BootImageCase{"RecordHeaderCut", [](Bytes& b) { b.resize(kEndRecord + 4); }, 1,
                      "Malformed firmware binary: record header runs past the end of the file at offset 148", false},
        BootImageCase{"Checksum", [](Bytes& b) { ++b[kEndRecord + 8]; }, 1, "Checksum error in firmware binary",
                      true},
        BootImageCase{"Empty", [](Bytes& b) { b.clear(); }, 1, "Could not load firmware to RAM. Error: -2 ", false},
        BootImageCase{"OneByteOverTheMaximumSize", [](Bytes& b) { b.resize(512 * 1024 + 1, 0); }, 1,
                      "[HAL][ERROR] File size exceeds maximum firmware image size ", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault_sweeps
