// A flash with --skip-unchanged through the updater's stages on an emulated
// board: the exit status and the lines an operator reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_updater/dispatch_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::BoardModel;
using virtual_board::FaultKind;
using virtual_board::FlashId;

using Bytes = std::vector<unsigned char>;

// One flash sector. The erase block the cases count in is 16 of these, so sector 20 lies in block
// 1, which spans sectors 16 to 31.
constexpr std::size_t kSector = 4096;

// 33 FPGA sectors: two whole erase blocks and the first sector of a third.
Bytes image_bytes() {
    // 33 * 4096 = 135168 bytes, the size spelled out in kSize: change both together, along with
    // the sector ranges in the cases.
    Bytes bytes(33 * kSector);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Since 11 is odd, the low byte takes all 256 values in every 256 bytes, so no sector of
        // the image looks erased (all 0xFF).
        bytes[i] = static_cast<unsigned char>(i * 11 + 7);
    }
    return bytes;
}

void hold_the_image(BoardModel& board) { board.flash(FlashId::fpga).load(0, image_bytes()); }

// Half-open range: write_lines(16, 32) gives the 16 lines of sectors 16 to 31. The trailing space
// is part of each line.
std::vector<std::string> write_lines(int first, int end) {
    std::vector<std::string> lines;
    for (int sector = first; sector < end; ++sector) {
        lines.push_back("[HAL][INFO] Write sector " + std::to_string(sector) + " ");
    }
    return lines;
}

// Keeps the order of the parts, so a case can put a warning between two runs of sector lines.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const std::string kSize = "[HAL][INFO] Size to flash 135168 ";
const std::string kDone = "Done ";
const std::string kUnplug = "Please, unplug the camera to reset it ";

// `prepare` sets up the board before the run; `lines` is the whole expected output, in order.
struct SkipCase {
    const char* name;
    std::function<void(BoardModel&)> prepare;
    int status;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const SkipCase& test_case, std::ostream* out) { *out << test_case.name; }

// Built at start-up from kSize, kDone and kUnplug, which must stay defined above it. In each
// summary line the changed blocks and those already holding the image add up to 3.
const SkipCase kSkipCases[] = {
    {"FlashHoldsTheImage", hold_the_image, 0,
     {kSize, "Flashing FPGA: 0 of 3 blocks changed, 0 of them written without an erase, 3 already held the image", kDone, kUnplug}},
    {"OneSectorChanged",
     [](BoardModel& board) {
         hold_the_image(board);
         // The image has 0x6A here (9 * 11 + 7 = 106). Going from 0x00 back to it sets bits, which
         // flash can only do by an erase, so the whole of block 1 is rewritten.
         board.flash(FlashId::fpga).load(20 * kSector + 9, Bytes{0x00});
     },
     0,
     joined({{kSize}, write_lines(16, 32),
             {"Flashing FPGA: 1 of 3 blocks changed, 0 of them written without an erase, 2 already held the image", kDone, kUnplug}})},
    // An erased flash: every block changes, none erased; sector 5 reads blank
    // first, then not back as written.
    {"ABadReadBackFailsTheRun",
     [](BoardModel& board) { board.add_fault({.request = 0xC6, .index = 5, .nth = 2, .kind = FaultKind::corrupt}); },
     1,
     joined({{kSize}, write_lines(0, 6), {"[HAL][WARNING] Bad flash "}, write_lines(6, 33),
             {"Flashing FPGA: 3 of 3 blocks changed, 3 of them written without an erase, 0 already held the image", kDone, "Flashed 1 error(s) ",
              kUnplug}})},
    // The comparison read of sector 20 fails: block 1 is rewritten and read back, and
    // the run, which ends well, says so without an Error line.
    {"AFailedComparisonReadIsAWarning",
     [](BoardModel& board) {
         hold_the_image(board);
         board.add_fault({.request = 0xC6, .index = 20, .kind = FaultKind::stall});
     },
     0,
     joined({{kSize, "[HAL][WARNING] Error read : LIBUSB_ERROR_PIPE "}, write_lines(16, 32),
             {"Flashing FPGA: 1 of 3 blocks changed, 0 of them written without an erase, 2 already held the image",
              kDone, kUnplug}})},
    // Lost at the third read of block 1.
    {"BoardLostWhileComparing",
     [](BoardModel& board) {
         hold_the_image(board);
         // 16 reads for block 0 and two for block 1 succeed. Progress counts whole blocks, hence
         // sector 16 in the message though sector 18 was being read.
         board.set_gone_after(16 + 2);
     },
     1,
     {kSize,
      "[HAL][ERROR] Flashing stopped at sector 16 while comparing the flash with the image, 16 of 33 sectors done: "
      "the board was unplugged or reset",
      kUnplug}},
};

// Serves both TEST_P and TEST_F, so shared helpers must not call GetParam(), which is only valid
// in a parameterized test.
class SkipUnchangedTest : public DispatchTest, public ::testing::WithParamInterface<SkipCase> {
protected:
    UpdaterOptions skip_unchanged_fpga() {
        UpdaterOptions options;
        options.usb_fpga = true;
        options.skip_unchanged = true;
        // The same bytes as hold_the_image loads, so a prepared flash differs from the file only
        // where a case alters it.
        options.firmware_path = write_file("fpga.bit", image_bytes());
        return options;
    }
};

TEST_P(SkipUnchangedTest, EndsWithItsStatusAndLines) {
    auto& board = bus().add_board();
    GetParam().prepare(board);

    const auto outcome = run(skip_unchanged_fpga());

    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_THAT(outcome.lines, ElementsAreArray(GetParam().lines));
}

// The case name becomes the test's suffix: keep it unique, with letters and digits only.
INSTANTIATE_TEST_SUITE_P(Runs, SkipUnchangedTest, ::testing::ValuesIn(kSkipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A blank block written without an erase that then reads back wrong is, on a
// retry, erased and written whole: the summary counts it among the erased.
TEST_F(SkipUnchangedTest, ABlankBlockRetriedWithAnEraseIsNotCountedUnerased) {
    auto& board = bus().add_board();
    board.add_fault({.request = 0xC6, .index = 5, .nth = 2, .kind = FaultKind::corrupt});
    UpdaterOptions options = skip_unchanged_fpga();
    options.retries_given = "1";

    const auto outcome = run(options);

    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines,
                ::testing::Contains("Flashing FPGA: 3 of 3 blocks changed, 2 of them written without an erase, 0 already "
                                    "held the image"));
    EXPECT_EQ(board.flash(FlashId::fpga).read(0, image_bytes().size()), image_bytes());
}

TEST_F(SkipUnchangedTest, WithVerifyOnlyIsRefusedBeforeTheBoard) {
    auto& board = bus().add_board();
    UpdaterOptions options = skip_unchanged_fpga();
    options.verify_only = true;

    const auto outcome = run(options, Lumora::LogLevel::Error);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Invalid programming arguments : --skip-unchanged writes what differs and "
                                           "--verify-only writes nothing: give one of them. "));
    // No transfer was recorded, so the options were refused before any request went out.
    EXPECT_TRUE(board.transcript().empty());
}

}  // namespace
