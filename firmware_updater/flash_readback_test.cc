// Verifying a flash against an image and saving a flash into a file, through
// the updater's stages on an emulated board.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include "firmware_updater/dispatch_test_support.h"
#include "testing/virtual_board/transcript.h"
#include "usb/control_request.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using virtual_board::FaultKind;
using virtual_board::FaultRule;
using virtual_board::FlashId;

constexpr std::size_t fpga_sector = 4096;

// Byte i is i * 13 + 5 cut to eight bits, so the data starts 5, 18, 31. As 13 is odd, any 256
// bytes in a row hold each byte value once, so no stretch of it looks like erased or zeroed flash.
std::vector<unsigned char> readback_pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    return bytes;
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// vector, so a missing file shows up as a mismatch in the comparison.
std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class VerifyTest : public DispatchTest {
protected:
    // 17 FPGA sectors, the last one partly padding; the flash holds it as a flash would have left it.
    const std::vector<unsigned char> image = readback_pattern(16 * fpga_sector + 100);

    // The image is 16 * 4096 + 100 = 65636 bytes, and zeros fill it up to 17 * 4096 = 69632.
    // Verification compares whole sectors, so the padding here has to be the same as the
    // updater's, or sector 16 would differ.
    virtual_board::BoardModel& board_holding_the_image() {
        auto& board = bus().add_board();
        std::vector<unsigned char> written = image;
        written.resize(17 * fpga_sector, 0x00);
        board.flash(FlashId::fpga).load(0, written);
        return board;
    }

    // The file gets the unpadded 65636 bytes; filling up the last sector is left to the run under
    // test.
    UpdaterOptions verify_fpga() {
        UpdaterOptions options;
        options.usb_fpga = true;
        options.verify_only = true;
        options.firmware_path = write_file("fpga.bit", image);
        return options;
    }
};

TEST_F(VerifyTest, FlashHoldingTheImageIsOnlyRead) {
    auto& board = board_holding_the_image();
    const auto outcome = run(verify_fpga());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][INFO] Size to verify 69632 ",
                                           "The FPGA flash holds the image: 17 sectors verified"));
    // One transfer per sector, and each line has to start with c0, the USB request type for a
    // vendor request from device to host. A single write or erase command would break either the
    // count or the prefix.
    ASSERT_EQ(board.transcript().size(), 17u);
    for (const auto& transfer : board.transcript()) {
        EXPECT_EQ(virtual_board::format_transcript_line(transfer).substr(0, 6), "c0 c6 ");
    }
}

TEST_F(VerifyTest, OneChangedByteNamesItsSector) {
    auto& board = board_holding_the_image();
    // Flips one bit: offset 5 * 4096 + 99 holds 0x0c in the pattern and becomes 0x8c. Loading it
    // over the image leaves the other 16 sectors equal.
    const std::vector<unsigned char> changed = {static_cast<unsigned char>(image[5 * fpga_sector + 99] ^ 0x80)};
    board.flash(FlashId::fpga).load(5 * fpga_sector + 99, changed);
    const auto outcome = run(verify_fpga());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][INFO] Size to verify 69632 ",
                                           "The FPGA flash differs from the image in 1 of 17 sectors: 5"));
    // The changed byte is still there after the run, so verifying reports a difference without
    // repairing it.
    EXPECT_EQ(board.flash(FlashId::fpga).read(5 * fpga_sector + 99, 1), changed);
}

// The board's flash is left as created, so all ten 256-byte sectors differ. The message lists the
// first eight and counts the rest, 10 - 8 = 2. The Error threshold drops the Info line with the
// size, which leaves one line to compare.
TEST_F(VerifyTest, ManyDifferingSectorsAreCountedAfterTheFirstFew) {
    bus().add_board();
    UpdaterOptions options;
    options.usb_fw = true;
    options.verify_only = true;
    options.firmware_path = write_file("firmware.img", readback_pattern(10 * 256));
    const auto outcome = run(options, Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("The firmware flash differs from the image in 10 of 10 sectors: 0, 1, 2, 3, 4, 5, 6, 7 "
                            "and 2 more"));
}

// Eight transfers succeed and the ninth fails, so sectors 0 to 7 are read and the stop is at
// sector 8. The transcript holds 9 entries because the failed transfer counts too; more entries,
// or a run of over a second, would mean that a lost board is being retried. verify_flash adds no
// line of its own here.
TEST_F(VerifyTest, ABoardGoneOnTheWayEndsTheRunAtOnceWithOneLine) {
    auto& board = board_holding_the_image();
    board.set_gone_after(8);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run(verify_fpga());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][INFO] Size to verify 69632 ",
                                           "[HAL][ERROR] Verifying stopped at sector 8, 8 of 17 sectors read: the "
                                           "board was unplugged or reset"));
    EXPECT_EQ(board.transcript().size(), 9u);
}

class SaveTest : public DispatchTest {
protected:
    // The FPGA flash holds a pattern over its first 2 MiB.
    const std::vector<unsigned char> stored = readback_pattern(2 << 20);

    virtual_board::BoardModel& board_with_data() {
        auto& board = bus().add_board();
        board.flash(FlashId::fpga).load(0, stored);
        return board;
    }

    // The size is passed as text, as on the command line, and the run turns it into the byte count
    // that save_flash uses: "1M" becomes 1048576.
    UpdaterOptions save_fpga(const std::string& size) {
        UpdaterOptions options;
        options.usb_save_fpga = true;
        options.firmware_path = output().string();
        options.size = size;
        return options;
    }

    std::filesystem::path output() { return folder() / "saved.bin"; }

    // FailedSaveTest changes the request timeout outside the fixture, so it is set to 0 here to
    // keep that value from reaching later tests. The base class has to be called as well, since it
    // deletes the test's folder.
    void TearDown() override {
        usb::set_request_timeout_ms(0);
        DispatchTest::TearDown();
    }
};

// An older file of that name is replaced.
TEST_F(SaveTest, OneMebibyteOfTheFlashGoesIntoTheFile) {
    board_with_data();
    write_file("saved.bin", readback_pattern(10));
    const auto outcome = run(save_fpga("1M"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][INFO] Size to read 1048576 ",
                                           "Saved 1048576 bytes of the FPGA flash to " + output().string()));
    // The flash holds 2 MiB of pattern and 1 MiB was asked for, so this also shows that the read
    // ends at the requested size.
    EXPECT_EQ(read_file(output()), std::vector<unsigned char>(stored.begin(), stored.begin() + (1 << 20)));
    EXPECT_THAT(file_names(), ElementsAre("saved.bin"));
    // The mode of any new file, not the temporary file's owner-only mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, which is why it was 0 for a moment and then put
    // back. With a mask of 022 the expected mode is 0644.
    EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(output()).permissions()), 0666 & ~mask);
}

// Sectors 0, 128 and 255 of the 256 that 1 MiB takes.
struct FailedSaveCase {
    const char* name;
    // Each case sets either this or gone_after. The rule's index counts transfers from 0, and a
    // save takes one per sector, so it is also the sector number.
    std::optional<FaultRule> fault;
    int gone_after;  // transfers before the board leaves; -1: it stays
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const FailedSaveCase& test_case, std::ostream* out) { *out << test_case.name; }

class FailedSaveTest : public SaveTest, public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(FailedSaveTest, LeavesNoFileAndEndsWithStatusOne) {
    auto& board = board_with_data();
    if (GetParam().fault) {
        board.add_fault(*GetParam().fault);
    }
    if (GetParam().gone_after >= 0) {
        board.set_gone_after(GetParam().gone_after);
    }
    // Bounds the wait in the case where the board never answers.
    usb::set_request_timeout_ms(200);
    const auto outcome = run(save_fpga("1M"));
    EXPECT_EQ(outcome.status, 1);
    ASSERT_FALSE(outcome.lines.empty());
    // Only the last line is compared, since the lines before it depend on the fault. The trailing
    // space comes from the log statement, which is written with separators.
    EXPECT_EQ(outcome.lines.back(), "Nothing saved to " + output().string() + " ");
    // An empty folder means that the temporary file is gone too, even when 255 of 256 sectors had
    // already been handed to it.
    EXPECT_THAT(file_names(), IsEmpty());
}

// The names become part of the test names, so they must be unique and made of letters and digits.
// folder() builds its path from the test name, which gives each case its own folder.
INSTANTIATE_TEST_SUITE_P(
    Positions, FailedSaveTest,
    ::testing::Values(FailedSaveCase{"StallFirst", FaultRule{.index = 0, .kind = FaultKind::stall}, -1},
                      FailedSaveCase{"ShortMiddle", FaultRule{.index = 128, .kind = FaultKind::short_length}, -1},
                      FailedSaveCase{"NoAnswerLast", FaultRule{.index = 255, .kind = FaultKind::timeout}, -1},
                      FailedSaveCase{"GoneMiddle", std::nullopt, 128},
                      FailedSaveCase{"GoneLast", std::nullopt, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// 64K takes 16 sectors and the board leaves after three, so save_flash returns before commit() and
// the older file is never replaced.
TEST_F(SaveTest, AFailedSaveLeavesAnOlderFileAsItWas) {
    auto& board = board_with_data();
    board.set_gone_after(3);
    const std::vector<unsigned char> older = readback_pattern(10);
    write_file("saved.bin", older);
    EXPECT_EQ(run(save_fpga("64K")).status, 1);
    EXPECT_EQ(read_file(output()), older);
    EXPECT_THAT(file_names(), ElementsAre("saved.bin"));
}

// Refusals before the board: nothing is asked of it, and no file is left.
struct RefusedSaveCase {
    const char* name;
    bool firmware_flash;
    std::string size;
    std::string path;  // relative to the test's folder
    std::string line;  // with FOLDER for the folder
};

void PrintTo(const RefusedSaveCase& test_case, std::ostream* out) { *out << test_case.name; }

class RefusedSaveTest : public DispatchTest, public ::testing::WithParamInterface<RefusedSaveCase> {};

// The folder "a-folder" is created for every case, though one case uses it as the output, so the
// final listing is the same for all. The run ends before discovery, so the outcome holds the whole
// log, and it must be exactly the one refusal.
TEST_P(RefusedSaveTest, IsReportedBeforeTheBoard) {
    auto& board = bus().add_board();
    std::filesystem::create_directories(folder() / "a-folder");
    UpdaterOptions options;
    (GetParam().firmware_flash ? options.usb_save_fw : options.usb_save_fpga) = true;
    options.size = GetParam().size;
    options.firmware_path = (folder() / GetParam().path).string();
    std::string line = GetParam().line;
    if (const auto at = line.find("FOLDER"); at != std::string::npos) {
        line.replace(at, 6, folder().string());
    }
    const auto outcome = run(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre(line));
    EXPECT_TRUE(board.transcript().empty());
    EXPECT_THAT(file_names(), ElementsAre("a-folder"));
}

// The two sizes are one KiB over the limit: 16385K is 16777216 + 1024 bytes, and 262145K is
// 268435456 + 1024.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedSaveTest,
    ::testing::Values(
        RefusedSaveCase{"MoreThanTheFirmwareFlash", true, "16385K", "saved.bin",
                        "Invalid size for --size: 16385K is more than the 16777216 bytes (16M) of the firmware flash"},
        RefusedSaveCase{"MoreThanTheFpgaFlash", false, "262145K", "saved.bin",
                        "Invalid size for --size: 262145K is more than the 268435456 bytes (256M) of the FPGA flash"},
        RefusedSaveCase{"MissingFolder", false, "4K", "missing/saved.bin",
                        "Cannot write FOLDER/missing/saved.bin: No such file or directory"},
        RefusedSaveCase{"AFolderAsTheFile", false, "4K", "a-folder",
                        "Cannot write FOLDER/a-folder: it is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
