/*
 * Takes operations from the operator's options to the exit status on a virtual board. Small
 * helpers build the options and the image files, `run` returns the status with the captured log
 * lines, and the tests then look at the board's flash, its RAM or its transcript. Cases with bad
 * options or bad files expect an empty transcript, because validation and loading come before the
 * board is looked for. The other tests set faults on single requests to see how a failure part of
 * the way through is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <numeric>

#include "firmware_updater/dispatch_test_support.h"
#include "testing/virtual_board/transcript.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using virtual_board::FaultKind;
using virtual_board::FlashId;

// Gives 3, 10, 17 and so on, wrapping at 256. Neighbouring bytes differ, so the content stands
// apart from zero padding and from erased flash, which reads 0xFF.
std::vector<unsigned char> pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

// Sets the options and nothing else: the file need not exist, which the test of an unreadable
// image relies on.
UpdaterOptions flash_firmware(const std::string& path) {
    UpdaterOptions options;
    options.usb_fw = true;
    options.firmware_path = path;
    return options;
}

TEST_F(DispatchTest, FirmwareFlashWritesTheImageAndAsksForAnUnplug) {
    auto& board = bus().add_board();
    // Deliberately not a whole number of 256-byte sectors: 1000 bytes are rounded up to 1024,
    // which makes the four sectors written below.
    const auto image = pattern(1000);
    const auto outcome = run(flash_firmware(write_file("fw.img", image)));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines,
                ElementsAre("[HAL][INFO] Size to flash 1024 ", "[HAL][INFO] Write sector 0 ",
                            "[HAL][INFO] Write sector 1 ", "[HAL][INFO] Write sector 2 ",
                            "[HAL][INFO] Write sector 3 ", "Done ", "Please, unplug the camera to reset it "));
    auto expected = image;
    // The last 24 bytes of the final sector are zero padding; from 1024 up to 64 KiB the flash
    // must read as erased.
    expected.resize(1024, 0x00);
    expected.resize(65536, 0xFF);
    EXPECT_EQ(board.flash(FlashId::firmware).read(0, 65536), expected);
    // The FPGA flash must still be blank, so a write sent to the wrong one of the two memories
    // would show here.
    EXPECT_EQ(board.flash(FlashId::fpga).read(0, 65536), std::vector<unsigned char>(65536, 0xFF));
}

// Running one of the two and dropping the other would report a success the
// operator did not ask for.
TEST_F(DispatchTest, FpgaFlashWithTheRamLoadIsRefusedBeforeTheBoard) {
    auto& board = bus().add_board();
    UpdaterOptions options;
    options.usb_fpga = true;
    options.usb_recov = true;
    // The file exists and has content, so the refusal can only be about the two operations given
    // together.
    options.firmware_path = write_file("fpga.bit", pattern(4096));
    const auto outcome = run(options, Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Invalid programming arguments : only one operation can run at a time, "
                                           "but --usb-fpga and --usb-recov were given. "));
    EXPECT_TRUE(board.transcript().empty());
}

TEST_F(DispatchTest, BadReadBacksAreCountedAndFailTheRun) {
    auto& board = bus().add_board();
    for (std::uint16_t sector = 1; sector <= 3; ++sector) {
        // The index selects the sector, so sectors 1 to 3 read back wrong while sector 0 reads
        // back right. Three counted errors also show that the run goes on after the first bad one.
        board.add_fault({.request = 0xC3, .index = sector, .kind = FaultKind::corrupt});  // its read-back
    }
    const auto outcome = run(flash_firmware(write_file("fw.img", pattern(1024))), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    // There is no "Error while flashing" line: the flash call itself returned 0, and it is the
    // error count that turns the exit status into 1.
    EXPECT_THAT(outcome.lines, ElementsAre("Flashed 3 error(s) "));
}

// The file is read before the board is looked for: the board is never asked for anything.
TEST_F(DispatchTest, UnreadableImageIsAFailedFlashBeforeTheBoard) {
    auto& board = bus().add_board();
    // The path lies in the test's own folder and no file is ever written there, so opening it
    // fails with the same system error on each run.
    const std::string missing = (folder() / "missing.img").string();
    const auto outcome = run(flash_firmware(missing));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][ERROR] Cannot open " + missing + ": No such file or directory ",
                                           "[HAL][ERROR] Unable to read " + missing + " ", "Error while flashing "));
    EXPECT_TRUE(board.transcript().empty());
}

// The flash layer says in one line that the board was lost; the sectors it
// never reached are not errors to count.
TEST_F(DispatchTest, ABoardThatLeavesMidFlashIsReportedOnce) {
    auto& board = bus().add_board();
    // Sectors 16 to 255 read twice to keep them, erase and its status, then
    // write, status and read per sector: the board leaves before the
    // read-back of sector 6 of 16.
    board.set_gone_after(2 * 240 + 20);
    // 4096 bytes fill 16 sectors of a 256-sector block. The other 240 are read first so that they
    // can be kept, which is where most of the requests come from.
    const auto outcome = run(flash_firmware(write_file("fw.img", pattern(4096))), Lumora::LogLevel::Info);
    EXPECT_EQ(outcome.status, 1);
    // The run stops there: no sector after it is tried, none is counted as bad, and
    // the one Error line is the flash layer's.
    EXPECT_THAT(outcome.lines, Contains("[HAL][ERROR] Flashing stopped at sector 6, 6 of 16 sectors written: the "
                                        "board was unplugged or reset"));
    EXPECT_THAT(outcome.lines, Not(Contains(HasSubstr("Flashed"))));
    EXPECT_THAT(outcome.lines, Not(Contains("Error while flashing ")));
    EXPECT_THAT(outcome.lines, Not(Contains("Done ")));
    // `rfind` with position 0 can match nowhere but at the start, so this counts lines that begin
    // with the error tag and not those that merely contain it.
    EXPECT_EQ(std::count_if(outcome.lines.begin(), outcome.lines.end(),
                            [](const std::string& line) { return line.rfind("[HAL][ERROR]", 0) == 0; }),
              1);
    // `back()` on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), "Please, unplug the camera to reset it ");
    // 500 requests before the board leaves, plus the one that finds it gone: 501. A retry or an
    // attempt at the next sector would raise the number.
    EXPECT_EQ(board.transcript().size(), 2u * 240u + 21u);
}

TEST_F(DispatchTest, FlashSwitchWithoutAPathIsRefusedBeforeTheBoard) {
    auto& board = bus().add_board();
    UpdaterOptions options;
    // The switch is set and `firmware_path` left empty, so validation refuses the run before any
    // file is opened.
    options.usb_fw = true;
    const auto outcome = run(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Invalid programming arguments : --usb-fw needs a file: give its path "
                                           "after the options or with -f. "));
    EXPECT_TRUE(board.transcript().empty());
}

struct BootLoaderCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*name_operation)(UpdaterOptions& options);
};

void PrintTo(const BootLoaderCase& refused, std::ostream* out) { *out << refused.name; }

class OnTheBootLoader : public DispatchTest, public ::testing::WithParamInterface<BootLoaderCase> {};

// The ROM boot loader implements none of the flash or EEPROM requests: each
// would fail, sector after sector. Not even the system identifier is asked.
TEST_P(OnTheBootLoader, FlashAndSerialOperationsAreRefusedBeforeAnyRequest) {
    // 480 Mbit/s is accepted for CYBOOT, so the speed rule lets the board through and the refusal
    // comes from the check of what it can run.
    auto& board = bus().add_board({.name = "CYBOOT", .speed = "480"});
    UpdaterOptions options;
    GetParam().name_operation(options);
    // Inputs are loaded before the board is selected, so an operation that reads an image needs a
    // real file. Without it the run would end on the missing file and never reach the refusal
    // under test.
    if (options.usb_fw || options.usb_fpga) {
        options.firmware_path = write_file("image.bin", pattern(4096));
    }
    // A save needs a destination and a size instead of an image. The file is not created here, so
    // the last check can tell whether the run left one behind.
    if (options.usb_save_fw) {
        options.firmware_path = (folder() / "saved.bin").string();
        options.size = "4K";
    }
    const auto outcome = run(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("The controller is in its boot loader (CYBOOT device), which cannot program the flash or "
                            "reach the serial number: load a flash-programming image with --usb-recov first. "));
    // For the serial cases this also fixes an order inside `prepare_board`: the operation is
    // checked before the system identifier is requested.
    EXPECT_TRUE(board.transcript().empty());
    // Neither the saved file nor its temporary file.
    EXPECT_THAT(file_names(), Not(Contains(HasSubstr("saved.bin"))));
}

// The case name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Operations, OnTheBootLoader,
                         ::testing::Values(
                             BootLoaderCase{"FpgaFlash", [](UpdaterOptions& options) { options.usb_fpga = true; }},
                             BootLoaderCase{"FirmwareFlash", [](UpdaterOptions& options) { options.usb_fw = true; }},
                             BootLoaderCase{"FpgaVerify",
                                            [](UpdaterOptions& options) {
                                                // Verifying is the flash switch with `verify_only`
                                                // added, so this case gets an image file from the
                                                // test body as well.
                                                options.usb_fpga = true;
                                                options.verify_only = true;
                                            }},
                             BootLoaderCase{"FirmwareSave",
                                            [](UpdaterOptions& options) { options.usb_save_fw = true; }},
                             BootLoaderCase{"SerialWrite",
                                            [](UpdaterOptions& options) { options.usb_write_serial = "12"; }},
                             BootLoaderCase{"SerialRead",
                                            [](UpdaterOptions& options) { options.usb_read_serial = true; }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Appends the low byte first: 0x40000000 becomes 00 00 00 40.
void append_word(std::vector<unsigned char>& image, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        image.push_back(static_cast<unsigned char>(word >> shift));
    }
}

// Two words at 0x40000000, entry 0x40000100.
std::vector<unsigned char> boot_image(std::uint32_t checksum_error) {
    std::vector<unsigned char> image = {'C', 'Y', 0x00, 0xB0};
    // In order: a section length of 2, counted in words, its load address, its two data words, a
    // zero length that ends the sections, and the entry address.
    for (std::uint32_t word : {2u, 0x40000000u, 0x04030201u, 0x08070605u, 0u, 0x40000100u}) {
        append_word(image, word);
    }
    // The sum covers the data words alone, not lengths or addresses: 0x04030201 + 0x08070605 =
    // 0x0C0A0806. With `checksum_error` 1 the file carries 0x0C0A0807 and no longer matches.
    append_word(image, 0x04030201u + 0x08070605u + checksum_error);
    return image;
}

UpdaterOptions load_to_ram(const std::string& path) {
    UpdaterOptions options;
    options.usb_recov = true;
    options.firmware_path = path;
    return options;
}

TEST_F(DispatchTest, RamLoadStartsTheImage) {
    auto& board = bus().add_board({.name = "CYBOOT", .speed = "480"});
    const auto outcome = run(load_to_ram(write_file("boot.img", boot_image(0))));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Firmware loaded to ram "));
    // The words 0x04030201 and 0x08070605 are stored low byte first, so they read as 1 to 8 in
    // address order.
    EXPECT_EQ(board.ram_bytes(0x40000000, 8), std::vector<unsigned char>({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(board.start_address(), 0x40000100u);
}

// The image is checked whole before the board is looked for.
TEST_F(DispatchTest, RamLoadWithABadChecksumFailsTheRunBeforeTheBoard) {
    auto& board = bus().add_board({.name = "CYBOOT", .speed = "480"});
    // The image differs from the good one by 1 in its checksum and is otherwise well formed, so -4
    // is the result for that mismatch.
    const auto outcome = run(load_to_ram(write_file("boot.img", boot_image(1))));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Could not load firmware to RAM. Error: -4 "));
    EXPECT_TRUE(board.transcript().empty());
}

struct StartCase {
    const char* name;
    // What happens to the start request, the last step of the load; the status and line are what
    // the operator gets for it.
    FaultKind fault;
    int status;
    const char* line;
};

void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

class RamLoadStart : public DispatchTest, public ::testing::WithParamInterface<StartCase> {};

// A board that leaves the bus as it starts may not answer its start request;
// one whose boot loader refuses it has not started.
TEST_P(RamLoadStart, FailsTheRunOnlyWhenRefused) {
    auto& board = bus().add_board({.name = "CYBOOT", .speed = "480"});
    // `nth` singles out the start request among those that share number 0xA0, so the image's data
    // is already in RAM when the fault strikes.
    board.add_fault({.request = 0xA0, .nth = 2, .kind = GetParam().fault});
    const auto outcome = run(load_to_ram(write_file("boot.img", boot_image(0))));
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_THAT(outcome.lines, ElementsAre(GetParam().line));
}

// A board that vanished or gave an I/O error counts as started, with status 0. A stall is an
// answer from a boot loader that is still running, so it ends in error -7 and status 1.
INSTANTIATE_TEST_SUITE_P(Faults, RamLoadStart,
                         ::testing::Values(StartCase{"Gone", FaultKind::gone, 0, "Firmware loaded to ram "},
                                           StartCase{"IoError", FaultKind::io_error, 0, "Firmware loaded to ram "},
                                           StartCase{"Stall", FaultKind::stall, 1,
                                                     "Could not load firmware to RAM. Error: -7 "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
