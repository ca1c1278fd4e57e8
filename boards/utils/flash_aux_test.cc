// Table and calibration writers, the self-test, read-back and dumps.

#include "boards/utils/flash_cmd.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boards/utils/flash_test_support.h"
#include "log/log_capture.h"
#include "usb/control_request.h"
#include "usb/stop_request.h"

namespace {

using flash_test::counting_bytes;
using flash_test::FlashBoardTest;
using flash_test::image_run;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using virtual_board::FaultKind;
using virtual_board::FaultRule;

// One number file and what should come of it. count is the number of lines converted, as the log
// states it; words holds the resulting bytes, four to a number, before the padding.
struct NumberFileCase {
    const char* name;
    const char* text;  // nullptr: no such file
    long count;
    std::vector<unsigned char> words;
};

// GoogleTest finds this by its name and signature and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const NumberFileCase& test_case, std::ostream* out) { *out << test_case.name; }

class NumberFileTest : public FlashBoardTest, public ::testing::WithParamInterface<NumberFileCase> {};

// The index file under test, an empty target list: the flash receives exactly
// the index words.
TEST_P(NumberFileTest, ConvertsLinesFromTheThird) {
    FlashCmd commands;
    // The missing case gets a path at which nothing was created, so opening it fails.
    const std::string index = GetParam().text ? file_with("index.txt", std::string(GetParam().text))
                                              : scratch_path("missing.txt");
    // Two header lines and nothing else: the file opens but gives 0 targets, which leaves the
    // index words alone in the image.
    const std::string target = file_with("target.txt", std::string("header\nheader\n"));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_EQ(commands.flash_map(handle(), 0, index, target, &errors), 0);

    // Every case with words fits into one 256-byte sector; without words the image stays empty,
    // and padding adds nothing to it.
    const std::size_t size = GetParam().words.empty() ? 0 : 256;
    const std::vector<std::string> lines = capture.lines();
    // Stops the test here when lines are missing, since the range below would otherwise run past
    // the end of the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                ElementsAre("[HAL][TRACE] " + std::to_string(GetParam().count) + " indexes read ",
                            "[HAL][TRACE] 0 targets read ", "[HAL][TRACE] Size to flash " + std::to_string(size) + " "));
    std::vector<unsigned char> expected = GetParam().words;
    expected.resize(size, 0x00);
    EXPECT_EQ(flash_bytes(commands, 0, size), expected);
    // The image fills one sector of an erase sector of 256. The other 255 are read twice, which
    // makes 510, and the remaining five are erase, status, write, status and read-back. The
    // neighbours are blank, so none is written back. An empty image sends nothing at all.
    EXPECT_EQ(requests().size(), size == 0 ? 0u : 2u * 255u + 5u);  // with what follows it read twice
}

// 5, -1 and 300 as 32-bit little-endian words. 300 is 0x12C and so becomes 2C 01 00 00; -1 is four
// bytes of FF.
const std::vector<unsigned char> kExampleWords = {0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0x00, 0x00};

// The first two lines are skipped whatever they hold, and a line without a number is neither
// converted nor counted. 9223372036854775808 is one more than a 64-bit long can hold and is
// dropped; its negative fits, and its low 32 bits are zero. 4294967297 is 2^32 + 1 and keeps only
// the 1. Leading spaces, a plus sign and text after the number do no harm.
INSTANTIATE_TEST_SUITE_P(
    Files, NumberFileTest,
    ::testing::Values(
        NumberFileCase{"Example", "indexes\ncount\n5\n-1\nletters\n300\n", 3, kExampleWords},
        NumberFileCase{"ExampleWithoutFinalNewline", "indexes\ncount\n5\n-1\nletters\n300", 3, kExampleWords},
        NumberFileCase{"OneLine", "7\n", 0, {}},
        NumberFileCase{"TwoNumericLinesAreHeaders", "7\n8\n", 0, {}},
        NumberFileCase{"Empty", "", 0, {}},
        NumberFileCase{"Missing", nullptr, 0, {}},
        NumberFileCase{"OutOfRangeIsSkipped",
                       "h\nh\n9223372036854775808\n-9223372036854775808\n  +7 apples\n4294967297\n", 3,
                       {0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        NumberFileCase{"CarriageReturns", "h\r\nh\r\n12\r\n\r\n", 1, {0x0C, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both lists carry numbers here, so the order and the seam between them show in the flash.
TEST_F(FlashBoardTest, MapPutsTargetWordsAfterIndexWords) {
    FlashCmd commands;
    const std::string index = file_with("index.txt", std::string("i\ni\n1\n2\n3\n"));
    const std::string target = file_with("target.txt", std::string("t\nt\n10\n20\n"));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    // Sector 256 is the first of erase sector 1, so the image starts at byte 256 * 256 = 65536.
    EXPECT_EQ(commands.flash_map(handle(), 256, index, target, &errors), 0);

    const std::vector<std::string> lines = capture.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                ElementsAre("[HAL][TRACE] 3 indexes read ", "[HAL][TRACE] 2 targets read ",
                            "[HAL][TRACE] Size to flash 256 "));
    // Five words take 20 bytes with no gap between 3, the last index, and 10, the first target.
    // Zeros fill the remaining 236.
    std::vector<unsigned char> expected = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0};
    expected.resize(256, 0x00);
    EXPECT_EQ(flash_bytes(commands, 256 * 256, 256), expected);
    // One sector from 256 on: the same transfers as for any other image of that size and place.
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 256, 1)));
    EXPECT_EQ(errors, 0);
}

// One command set and the size that a 300-byte file should take up in its flash, rounded up to
// that set's sectors.
struct CalibrationCase {
    const char* name;
    FlashCmd commands;
    std::size_t written;
};

void PrintTo(const CalibrationCase& test_case, std::ostream* out) { *out << test_case.name; }

class CalibrationTest : public FlashBoardTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(CalibrationTest, WritesTheFilePaddedToWholeSectors) {
    FlashCmd commands = GetParam().commands;
    // 300 bytes need a second sector where sectors have 256 bytes, but fill only a part of one
    // where they have 4096. So both sets have something to pad.
    const std::vector<unsigned char> file = counting_bytes(300);
    const std::string path = file_with("calib.bin", file);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_EQ(commands.flash_calib3d(handle(), 0, path, &errors), 0);

    // The padded size is logged before the writing begins, hence the first line.
    EXPECT_EQ(capture.lines().front(), "[HAL][TRACE] Size to flash " + std::to_string(GetParam().written) + " ");
    std::vector<unsigned char> expected = file;
    expected.resize(GetParam().written, 0x00);
    EXPECT_EQ(flash_bytes(commands, 0, GetParam().written), expected);
    // 512 / 256 gives 2 sectors for the controller, 4096 / 4096 gives 1 for the FPGA.
    EXPECT_THAT(requests(),
                ElementsAreArray(image_run(commands, 0, static_cast<int>(GetParam().written) / commands.sector_size)));
    EXPECT_EQ(errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, CalibrationTest,
                         ::testing::Values(CalibrationCase{"Controller", FlashCmd::fx3_command_set(), 512},
                                           CalibrationCase{"Fpga", FlashCmd::fpga_command_set(), 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// The calibration file goes through the flash image reader: a file that cannot be
// read is reported and refused, not taken for empty calibration data.
TEST_F(FlashBoardTest, CalibrationFromAMissingFileIsRefusedAndWritesNothing) {
    FlashCmd commands;
    int errors = 0;
    const std::string missing = scratch_path("missing.bin");
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    // errors plays no part here: the refusal comes through the result, before the writer is
    // reached.
    EXPECT_EQ(commands.flash_calib3d(handle(), 0, missing, &errors), -1);

    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Cannot open " + missing + ": No such file or directory ",
                                             "[HAL][ERROR] Unable to read " + missing + " "));
    // Not even the reads that precede an erase were sent.
    EXPECT_THAT(requests(), IsEmpty());
}

// Self-test. The test sector starts out programmed with zeros, not erased.
struct SelfTestCase {
    // The erase, write and read switches, with the traffic and log they should cause. For cases
    // that erase, requests and lines leave out the reading of the neighbours; the test body adds
    // it, since it depends on the sector sizes of the command set.
    const char* name;
    FlashCmd commands;
    bool erase, write, read;
    std::vector<std::string> requests;
    std::vector<std::string> lines;  // without the dump
    bool dumped;
    // How often the self-test should count the flash as bad. flash_test itself returns 0 in every
    // case.
    int errors;
};

void PrintTo(const SelfTestCase& test_case, std::ostream* out) { *out << test_case.name; }

class SelfTest : public FlashBoardTest, public ::testing::WithParamInterface<SelfTestCase> {};

TEST_P(SelfTest, EachSwitchDoesItsStep) {
    FlashCmd commands = GetParam().commands;
    const auto sector_size = static_cast<std::size_t>(commands.sector_size);
    const std::uint32_t address = static_cast<std::uint32_t>(commands.test_sector) * commands.sector_size;
    // Zeros are the hardest start for a write without an erase, because programming cannot set a
    // bit again. On a blank sector that case would pass unnoticed.
    flash_memory(commands).load(address, std::vector<unsigned char>(sector_size, 0x00));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_EQ(commands.flash_test(handle(), &errors, GetParam().erase, GetParam().write, GetParam().read), 0);

    // With the erase, the rest of the erase sector is read (twice) first; erased, it needs no write back.
    std::vector<std::string> expected_requests = GetParam().requests;
    std::vector<std::string> expected_lines = GetParam().lines;
    if (GetParam().erase) {
        const int per_block = commands.erase_sector_size / commands.sector_size;
        // Rounds down to the first sector of the erase sector: 700 / 256 * 256 = 512, and 600 / 16
        // * 16 = 592.
        const int first = commands.test_sector / per_block * per_block;
        const int test = commands.test_sector;
        // The range ends before first + per_block, and the test sector is left out because its old
        // contents are not kept.
        const std::vector<std::string> reads = flash_test::kept_reads(commands, first, first + per_block, test);
        const std::vector<std::string> lines = flash_test::kept_read_lines(first, first + per_block, test);
        // Reading comes before the erase, so these go ahead of every transfer the case lists.
        expected_requests.insert(expected_requests.begin(), reads.begin(), reads.end());
        // The size and sector lines are logged first, so the read lines belong after those two and
        // before the erase line.
        expected_lines.insert(expected_lines.begin() + 2, lines.begin(), lines.end());
    }
    EXPECT_THAT(requests(), ElementsAreArray(expected_requests));
    std::vector<std::string> lines;
    bool dumped = false;
    // Separates the dump from the other lines. Its first row has the log prefix and the offset 0;
    // the later rows have no prefix, match neither branch and are passed over.
    for (const std::string& line : capture.lines()) {
        if (line.rfind("[HAL][TRACE] 0 : ", 0) == 0) {
            dumped = true;
        } else if (line.rfind("[HAL]", 0) == 0) {
            lines.push_back(line);
        }
    }
    EXPECT_THAT(lines, ElementsAreArray(expected_lines));
    EXPECT_EQ(dumped, GetParam().dumped);
    EXPECT_EQ(errors, GetParam().errors);
}

const FlashCmd kFx3 = FlashCmd::fx3_command_set();
const FlashCmd kFpga = FlashCmd::fpga_command_set();
// Transfers are written as request type, request, value, index, length and result. Type 40 sends
// to the board and c0 reads from it; the index here is erase sector 2.
const std::string kFx3EraseTransfer = "40 c4 0001 0002 0 0";
const std::string kFx3StatusTransfer = "c0 c4 0000 0000 1 1";
// 02bc is 700, the test sector, and the second 256 says that all bytes went through.
const std::string kFx3WriteTransfer = "40 c2 0000 02bc 256 256";
const std::string kFx3ReadTransfer = "c0 c3 0000 02bc 256 256";
const std::string kSize = "[HAL][TRACE] Size to flash 256 ";
const std::string kSectorLine = "[HAL][TRACE] Sector 700 ";
const std::string kEraseLine = "[HAL][TRACE] Erase sector 2 ";
const std::string kWriteLine = "[HAL][INFO] Write sector 700 ";
const std::string kReadLine = "[HAL][TRACE] Read sector 700 ";
const std::string kBadFlash = "[HAL][WARNING] Bad flash ";

// With no switch set, nothing is sent and the test still succeeds. Writing over zeros fails the
// comparison and counts one error. Reading alone shows the zeros without judging them. Erasing and
// writing reads the sector back but prints no dump. For the FPGA, 0x25 is erase sector 37 and
// 0x258 is sector 600.
INSTANTIATE_TEST_SUITE_P(
    Switches, SelfTest,
    ::testing::Values(
        SelfTestCase{"None", kFx3, false, false, false, {}, {kSize, kSectorLine}, false, 0},
        SelfTestCase{"EraseOnly", kFx3, true, false, false, {kFx3EraseTransfer, kFx3StatusTransfer}, {kSize, kSectorLine, kEraseLine},
                     false, 0},
        SelfTestCase{"WriteOverProgrammedSector", kFx3, false, true, false, {kFx3WriteTransfer, kFx3StatusTransfer, kFx3ReadTransfer},
                     {kSize, kSectorLine, kWriteLine, kReadLine, kBadFlash}, false, 1},
        SelfTestCase{"ReadOnly", kFx3, false, false, true, {kFx3ReadTransfer}, {kSize, kSectorLine, kReadLine}, true, 0},
        SelfTestCase{"EraseAndWrite", kFx3, true, true, false, {kFx3EraseTransfer, kFx3StatusTransfer, kFx3WriteTransfer, kFx3StatusTransfer, kFx3ReadTransfer},
                     {kSize, kSectorLine, kEraseLine, kWriteLine, kReadLine}, false, 0},
        SelfTestCase{"All", kFx3, true, true, true, {kFx3EraseTransfer, kFx3StatusTransfer, kFx3WriteTransfer, kFx3StatusTransfer, kFx3ReadTransfer},
                     {kSize, kSectorLine, kEraseLine, kWriteLine, kReadLine}, true, 0},
        SelfTestCase{"AllOnFpga",
                     kFpga,
                     true,
                     true,
                     true,
                     {"40 c7 0001 0025 0 0", "c0 c7 0000 0000 1 1", "40 c5 0000 0258 4096 4096", "c0 c7 0000 0000 1 1",
                      "c0 c6 0000 0258 4096 4096"},
                     {"[HAL][TRACE] Size to flash 4096 ", "[HAL][TRACE] Sector 600 ", "[HAL][TRACE] Erase sector 37 ",
                      "[HAL][INFO] Write sector 600 ", "[HAL][TRACE] Read sector 600 "},
                     true,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the flash and at the printed dump, where the cases above compare only traffic, log
// lines and counts.
TEST_F(FlashBoardTest, SelfTestLeavesTheCountingPattern) {
    FlashCmd commands;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    commands.flash_test(handle(), &errors, true, true, true);

    std::vector<unsigned char> pattern(256);
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        // The cast wraps at 256, so this gives the same bytes as the k % 256 of flash_test.
        pattern[k] = static_cast<unsigned char>(k);
    }
    EXPECT_EQ(flash_bytes(commands, 700 * 256, 256), pattern);
    EXPECT_THAT(capture.lines(), Contains("[HAL][TRACE] 0 : 0 1  2  3  4 5  6  7  8 9  a  b  c d  e  f  "));
    // The last of 16 rows starts at 15 * 16 = 240. It lacks the log prefix because the whole dump
    // is one statement.
    EXPECT_THAT(capture.lines(), Contains("240 : f0 f1  f2  f3  f4 f5  f6  f7  f8 f9  fa  fb  fc fd  fe  ff  "));
}

// The serial record shares erase sector 37 with the FPGA test sector 600's neighbours.
TEST_F(FlashBoardTest, SelfTestWithEraseKeepsTheRestOfItsEraseSector) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<unsigned char> expected = counting_bytes(65536, 8);
    // Sector 592 is the first of erase sector 37: 592 * 4096 equals 37 * 65536.
    flash_memory(commands).load(592 * 4096, expected);
    std::vector<unsigned char> pattern(4096);
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        pattern[k] = static_cast<unsigned char>(k);
    }
    // Only the test sector may change. It lies 600 - 592 = 8 sectors into the block.
    std::copy(pattern.begin(), pattern.end(), expected.begin() + 8 * 4096);
    int errors = 0;

    EXPECT_EQ(commands.flash_test(handle(), &errors, true, true, false), 0);

    // What it keeps is written back as every writer writes it, before the test sector's own write.
    std::vector<std::string> sent = flash_test::kept_reads(commands, 592, 608, 600);
    sent.insert(sent.end(), {flash_test::erase_request(commands, 37), flash_test::status_request(commands)});
    // None of the stored sectors is blank, so all 15 neighbours have to be written again, each
    // with its status and read-back. Sector 600 is left out here and follows after the loop.
    for (int sector = 592; sector < 608; ++sector) {
        if (sector != 600) {
            sent.insert(sent.end(), {flash_test::write_request(commands, sector),
                                     flash_test::status_request(commands), flash_test::read_request(commands, sector)});
        }
    }
    sent.insert(sent.end(), {flash_test::write_request(commands, 600), flash_test::status_request(commands),
                             flash_test::read_request(commands, 600)});
    EXPECT_THAT(requests(), ElementsAreArray(sent));
    EXPECT_EQ(errors, 0);
    // Compares the whole erase sector, so a neighbour that was lost or restored to the wrong place
    // would show.
    EXPECT_EQ(flash_bytes(commands, 592 * 4096, 65536), expected);
}

// A signal while the self-test reads what it keeps: the erase sector is left
// as it was, as every writer leaves a block it has not begun.
TEST_F(FlashBoardTest, SelfTestStoppedBeforeItsEraseLeavesTheFlashAsItWas) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    const std::vector<unsigned char> before = counting_bytes(65536, 8);
    flash_memory(commands).load(592 * 4096, before);
    // The third read raises the signal, while the neighbours are still being read and nothing has
    // been erased.
    board().add_fault(FaultRule{.request = commands.read_request, .nth = 3, .kind = FaultKind::signal,
                                .signal_number = SIGTERM});
    int errors = 0;
    // From Warning up, so the trace line of each sector read stays out and only the final error is
    // left.
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);
    // A test run as a script's background job starts with it ignored, which the handlers would keep.
    ::signal(SIGTERM, SIG_DFL);
    // Has to be alive while flash_test runs, and created after the reset above, so that the signal
    // becomes a stop request instead of ending the process.
    const usb::StopOnSignals stop_on_signals;

    EXPECT_EQ(commands.flash_test(handle(), &errors, true, true, false), FlashCmd::stopped);

    // All of the reads are still made although the signal came with the third. The stop takes
    // effect before the erase, which is not sent.
    EXPECT_THAT(requests(), ElementsAreArray(flash_test::kept_reads(commands, 592, 608, 600)));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][ERROR] Flash test not run, stopped by SIGTERM: the flash is unchanged"));
    EXPECT_EQ(flash_bytes(commands, 592 * 4096, 65536), before);
}

// First and last sector are the same, which reads one sector since both ends are included. The
// three bytes already in output have to be gone afterwards.
TEST_F(FlashBoardTest, ReadSectorsReplacesTheOutput) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(256);
    flash_memory(commands).load(5 * 256, stored);
    std::vector<unsigned char> output = {1, 2, 3};

    EXPECT_EQ(commands.read_sectors(handle(), output, 5, 5), 0);

    EXPECT_EQ(output, stored);
    EXPECT_THAT(requests(), ElementsAre("c0 c3 0000 0005 256 256"));
}

// Every read stalls. Ten failures are tolerated and the eleventh ends the loop, long before sector
// 99. The result is still 0, and each failed sector leaves 256 zeros in the output.
TEST_F(FlashBoardTest, ReadSectorsStopsAfterMoreThanTenFailures) {
    FlashCmd commands;
    board().add_fault(FaultRule{.request = 0xC3, .every = true, .kind = FaultKind::stall});
    std::vector<unsigned char> output;

    EXPECT_EQ(commands.read_sectors(handle(), output, 0, 99), 0);

    EXPECT_EQ(requests().size(), 11u);
    EXPECT_EQ(output, std::vector<unsigned char>(11 * 256, 0x00));
}

// The reading operations and the self-test on a board that leaves after
// `gone_after` transfers: nothing more is sent, one line says how far they got.
struct LostBoardCase {
    // operation is a plain function pointer, so the lambdas below cannot capture anything and get
    // all they need as arguments. requests includes the transfer that failed.
    const char* name;
    int (*operation)(FlashCmd&, libusb_device_handle*, std::vector<unsigned char>&);
    int gone_after;
    std::size_t sectors_kept;  // in the output
    std::vector<std::string> requests;
    std::string line;
};

void PrintTo(const LostBoardCase& test_case, std::ostream* out) { *out << test_case.name; }

class LostBoardTest : public FlashBoardTest, public ::testing::WithParamInterface<LostBoardCase> {};

TEST_P(LostBoardTest, StopsWithOneLine) {
    FlashCmd commands;
    // 20 sectors reach beyond sector 11, the last one asked for, so a short output can only come
    // from the lost board.
    const std::vector<unsigned char> stored = counting_bytes(20 * 256);
    flash_memory(commands).load(0, stored);
    board().set_gone_after(GetParam().gone_after);
    std::vector<unsigned char> output;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(GetParam().operation(commands, handle(), output), FlashCmd::board_lost);

    EXPECT_THAT(requests(), ElementsAreArray(GetParam().requests));
    // Exactly one line at Warning or above: the loss is not also reported as a failed read or as
    // bad flash.
    EXPECT_THAT(capture.lines(), ElementsAre(GetParam().line));
    const std::size_t kept = GetParam().sectors_kept * 256;
    // Both reading cases start at sector 2, so the expected bytes do too. The self-test keeps no
    // sectors, and its output stays empty.
    EXPECT_EQ(output, std::vector<unsigned char>(stored.begin() + 2 * 256, stored.begin() + 2 * 256 + static_cast<long>(kept)));
}

// The rest of erase sector 2 read twice around sector 700, then erase, status and the lost write.
std::vector<std::string> self_test_until_lost() {
    std::vector<std::string> requests = flash_test::kept_reads(kFx3, 512, 768, 700);
    // The write to sector 700 ends with -19 in place of a byte count: the board was gone. Neither
    // a status request nor a read-back follows.
    requests.insert(requests.end(), {"40 c4 0001 0002 0 0", "c0 c4 0000 0000 1 1", "40 c2 0000 02bc 256 -19"});
    return requests;
}

// In the first case sectors 2, 3 and 4 arrive and 5 is lost, 3 of the 10 from 2 to 11. The read
// until blank cannot name a total, as its end is not known beforehand. The self-test gets through
// 2 * 255 reads, the erase and its status, so the write is the first transfer to fail.
INSTANTIATE_TEST_SUITE_P(
    Operations, LostBoardTest,
    ::testing::Values(
        LostBoardCase{"ReadSectors",
                      [](FlashCmd& c, libusb_device_handle* h, std::vector<unsigned char>& out) {
                          return c.read_sectors(h, out, 2, 11);
                      },
                      3,
                      3,
                      {"c0 c3 0000 0002 256 256", "c0 c3 0000 0003 256 256", "c0 c3 0000 0004 256 256",
                       "c0 c3 0000 0005 256 -19"},
                      "[HAL][ERROR] Reading stopped at sector 5, 3 of 10 sectors read: the board was unplugged or "
                      "reset"},
        LostBoardCase{"ReadSectorsUntilBlank",
                      [](FlashCmd& c, libusb_device_handle* h, std::vector<unsigned char>& out) {
                          return c.read_sectors_until_blank(h, out, 2);
                      },
                      1,
                      1,
                      {"c0 c3 0000 0002 256 256", "c0 c3 0000 0003 256 -19"},
                      "[HAL][ERROR] Reading stopped at sector 3, 1 sectors read: the board was unplugged or reset"},
        LostBoardCase{"SelfTest",
                      [](FlashCmd& c, libusb_device_handle* h, std::vector<unsigned char>&) {
                          int errors = 0;
                          return c.flash_test(h, &errors, true, true, true);
                      },
                      2 * 255 + 2,
                      0,
                      self_test_until_lost(),
                      "[HAL][ERROR] Flash test stopped at sector 700: the board was unplugged or reset"}),
    [](const auto& info) { return std::string(info.param.name); });

// Four sectors arrive and the fifth request fails. The file ends up with those four, and nothing
// of its old contents remains.
TEST_F(FlashBoardTest, DumpOfALostBoardKeepsWhatWasRead) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(4 * 256);
    flash_memory(commands).load(0, stored);
    board().set_gone_after(4);
    const std::string path = file_with("dump.bin", std::string("old contents"));
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.dump_flash_to_file(handle(), path.c_str()), FlashCmd::board_lost);

    EXPECT_EQ(requests().size(), 5u);
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Reading stopped at sector 4, 4 of 1024 sectors read: the "
                                             "board was unplugged or reset"));
    std::ifstream file(path, std::ios::binary);
    // Iterators over the stream buffer take every byte as it is; formatted reading would skip
    // bytes that look like white space.
    const std::vector<unsigned char> dumped(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
    EXPECT_EQ(dumped, stored);
}

// mark goes into the last two bytes of marked_sector, in that order. sectors_read counts from the
// start of the read and includes the marked sector.
struct BlankMarkCase {
    const char* name;
    int marked_sector;  // -1: no sector of the preloaded data carries a mark
    unsigned char mark[2];
    std::size_t sectors_read;
};

void PrintTo(const BlankMarkCase& test_case, std::ostream* out) { *out << test_case.name; }

class UntilBlankTest : public FlashBoardTest, public ::testing::WithParamInterface<BlankMarkCase> {};

TEST_P(UntilBlankTest, EndsWithTheMarkedSector) {
    FlashCmd commands;
    // One sector more than the limit of 1000, so a read that went too far would find data there
    // and show it in the output.
    std::vector<unsigned char> stored = counting_bytes(1001 * 256);
    if (GetParam().marked_sector >= 0) {
        // Sector 2 ends at (2 + 1) * 256 = 768, so its mark goes to bytes 766 and 767.
        const std::size_t end = (static_cast<std::size_t>(GetParam().marked_sector) + 1) * 256;
        stored[end - 2] = GetParam().mark[0];
        stored[end - 1] = GetParam().mark[1];
    }
    // The data starts at sector 10, as does the read, so marked_sector counts from there and not
    // from the start of the flash.
    flash_memory(commands).load(10 * 256, stored);
    // This byte has to survive in front of the sectors: the function appends where read_sectors
    // replaces.
    std::vector<unsigned char> output = {0xAB};

    EXPECT_EQ(commands.read_sectors_until_blank(handle(), output, 10), 0);

    std::vector<unsigned char> expected = {0xAB};
    expected.insert(expected.end(), stored.begin(), stored.begin() + static_cast<long>(GetParam().sectors_read * 256));
    EXPECT_EQ(output, expected);
    EXPECT_EQ(requests().size(), GetParam().sectors_read);
}

// A mark in sector 2 ends the read after sectors 0, 1 and 2, and one in sector 0 after a single
// sector. FF followed by 00 is no mark, so that read goes on to the limit, just like the one
// without any mark.
INSTANTIATE_TEST_SUITE_P(Marks, UntilBlankTest,
                         ::testing::Values(BlankMarkCase{"Erased", 2, {0xFF, 0xFF}, 3},
                                           BlankMarkCase{"Zeros", 2, {0x00, 0x00}, 3},
                                           BlankMarkCase{"FirstSector", 0, {0xFF, 0xFF}, 1},
                                           BlankMarkCase{"MixedIsNoMark", 2, {0xFF, 0x00}, 1000},
                                           BlankMarkCase{"NoMarkStopsAfter1000", -1, {0, 0}, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dump covers a fixed number of sectors, so its size in bytes depends on the command set.
struct DumpFileCase {
    const char* name;
    FlashCmd commands;
};

void PrintTo(const DumpFileCase& test_case, std::ostream* out) { *out << test_case.name; }

class DumpToFileTest : public FlashBoardTest, public ::testing::WithParamInterface<DumpFileCase> {};

TEST_P(DumpToFileTest, HoldsTheFirst1024Sectors) {
    FlashCmd commands = GetParam().commands;
    const std::size_t size = 1024 * static_cast<std::size_t>(commands.sector_size);
    // 256 bytes more than the dump should take, so reading past sector 1023 would bring in data
    // that does not belong in the file.
    const std::vector<unsigned char> stored = counting_bytes(size + 256);
    flash_memory(commands).load(0, stored);
    const std::string path = file_with("dump.bin", std::string("old contents"));

    EXPECT_EQ(commands.dump_flash_to_file(handle(), path.c_str()), 0);

    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> dumped(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
    // 1024 sectors are 262144 bytes for the controller and 4194304 for the FPGA.
    EXPECT_EQ(dumped, std::vector<unsigned char>(stored.begin(), stored.begin() + static_cast<long>(size)));
}

INSTANTIATE_TEST_SUITE_P(Sets, DumpToFileTest,
                         ::testing::Values(DumpFileCase{"Controller", FlashCmd::fx3_command_set()},
                                           DumpFileCase{"Fpga", FlashCmd::fpga_command_set()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashBoardTest, DumpToAnUnwritablePathStillSucceeds) {
    FlashCmd commands;
    // The folder does not exist, and opening a file for writing does not create it, so the open
    // fails.
    const std::string path = scratch_path("no-such-folder") + "/dump.bin";

    // All sectors are still read; the result reports on them and not on the file.
    EXPECT_EQ(commands.dump_flash_to_file(handle(), path.c_str()), 0);

    EXPECT_FALSE(std::filesystem::exists(path));
}

// Consecutive byte values from first on, starting again at 00 after FF, so a printed value tells
// its position in the row.
std::vector<unsigned char> bytes_from(unsigned first, std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(first + i);
    }
    return bytes;
}

// 20 bytes make one full row and one of four. The second offset is the decimal 16 while its bytes
// are in hex, and the short row ends with the statement's newline alone.
TEST(DumpData, PrintsSixteenBytesALine) {
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    FlashCmd{}.dump_data(bytes_from(0x00, 20));

    EXPECT_EQ(capture.text(),
              "[HAL][TRACE] 0 : 0 1  2  3  4 5  6  7  8 9  a  b  c d  e  f  \n"
              "16 : 10 11  12  13  \n");
}

// The sixteenth byte ends its row with a newline and the statement adds its own, which leaves an
// empty line.
TEST(DumpData, WholeRowsEndWithAnEmptyLine) {
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    FlashCmd{}.dump_data(bytes_from(0xA0, 16));

    EXPECT_EQ(capture.text(), "[HAL][TRACE] 0 : a0 a1  a2  a3  a4 a5  a6  a7  a8 a9  aa  ab  ac ad  ae  af  \n\n");
}

// The row loop does not run, but the statement exists and still puts out its prefix and newline.
TEST(DumpData, EmptyDataPrintsThePrefixOnly) {
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    FlashCmd{}.dump_data({});

    EXPECT_EQ(capture.text(), "[HAL][TRACE] \n");
}

TEST(DumpData, StopsAfter1000Bytes) {
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    FlashCmd{}.dump_data(bytes_from(0x00, 1200));

    const std::vector<std::string> lines = capture.lines();
    // 1000 bytes are 62 rows of 16 and a last row of 8. The other 200 are not printed.
    ASSERT_EQ(lines.size(), 63u);
    // Row 61 starts at 61 * 16 = 976, and 976 - 3 * 256 = 208 is the d0 it begins with.
    EXPECT_EQ(lines[61], "976 : d0 d1  d2  d3  d4 d5  d6  d7  d8 d9  da  db  dc dd  de  df  ");
    EXPECT_EQ(lines[62], "992 : e0 e1  e2  e3  e4 e5  e6  e7  ");
}

// At level Info the dump leaves no trace, not even a prefix or an empty line.
TEST(DumpData, IsATraceStatement) {
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    FlashCmd{}.dump_data(bytes_from(0x00, 20));

    EXPECT_EQ(capture.text(), "");
}

// What a read_flash keeper was handed, piece by piece.
struct Kept {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> pieces;
    // The returned function points back to this object, which therefore has to stay alive and in
    // place while read_flash uses it. It accepts every piece.
    FlashCmd::ByteSink sink() {
        return [this](const unsigned char* data, std::size_t size) {
            bytes.insert(bytes.end(), data, data + size);
            pieces.push_back(size);
            return true;
        };
    }
};

// 1000 is not a multiple of 256, so the last sector is read in full but handed over only in part.
TEST_F(FlashBoardTest, ReadFlashHandsOverWholeSectorsCutAtTheSize) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(1024);
    flash_memory(commands).load(0, stored);
    Kept kept;
    std::vector<std::uint64_t> heard;
    const Lumora::ProgressObserver observer{[&heard](std::uint64_t done) { heard.push_back(done); }, {}};
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.read_flash(handle(), 1000, kept.sink(), &observer), 0);

    EXPECT_EQ(kept.bytes, std::vector<unsigned char>(stored.begin(), stored.begin() + 1000));
    // 3 * 256 = 768 bytes are done before the last piece, which leaves 1000 - 768 = 232.
    EXPECT_THAT(kept.pieces, ElementsAre(256u, 256u, 256u, 232u));
    // The observer hears running totals and not piece sizes, ending at exactly the requested size.
    EXPECT_THAT(heard, ElementsAre(256u, 512u, 768u, 1000u));
    EXPECT_THAT(requests(), ElementsAre("c0 c3 0000 0000 256 256", "c0 c3 0000 0001 256 256", "c0 c3 0000 0002 256 256",
                                        "c0 c3 0000 0003 256 256"));
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to read 1000 "));
}

// Reading 4 sectors, one of which fails: what came before is kept, nothing
// after is asked for, and the lines say where it stopped.
struct ReadFlashFailureCase {
    // Sets either a fault in one transfer or a board that leaves. result tells the two kinds of
    // failure apart: -1 for a bad sector on a working link, board_lost when the link is gone.
    const char* name;
    std::optional<FaultRule> fault;
    int gone_after;  // transfers before the board leaves; -1: it stays
    int result;
    std::size_t sectors_kept;
    std::vector<std::string> lines;
};

void PrintTo(const ReadFlashFailureCase& test_case, std::ostream* out) { *out << test_case.name; }

class ReadFlashFailureTest : public FlashBoardTest, public ::testing::WithParamInterface<ReadFlashFailureCase> {
protected:
    void TearDown() override {
        // The timeout is not part of the fixture and would carry over to later tests, so it is set
        // back to 0 here.
        usb::set_request_timeout_ms(0);
        FlashBoardTest::TearDown();
    }
};

TEST_P(ReadFlashFailureTest, StopsThereKeepingOnlyWholeSectors) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(1024);
    flash_memory(commands).load(0, stored);
    if (GetParam().fault) {
        board().add_fault(*GetParam().fault);
    }
    if (GetParam().gone_after >= 0) {
        board().set_gone_after(GetParam().gone_after);
    }
    // Keeps the case without an answer short, as it has to wait for the timeout to run out.
    usb::set_request_timeout_ms(200);
    Kept kept;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.read_flash(handle(), 1024, kept.sink()), GetParam().result);

    const std::size_t kept_bytes = GetParam().sectors_kept * 256;
    EXPECT_EQ(kept.bytes, std::vector<unsigned char>(stored.begin(), stored.begin() + static_cast<long>(kept_bytes)));
    // The sectors kept plus the one that failed: it is asked for once, and none is requested after
    // it.
    EXPECT_EQ(requests().size(), GetParam().sectors_kept + 1);
    EXPECT_THAT(capture.lines(), ElementsAreArray(GetParam().lines));
}

const std::string kStopped = "[HAL][ERROR] Reading stopped at sector ";

// A stalled or short transfer leaves the link up and gives -1, with a line from the read itself
// before the final one. The 4 bytes of the short sector are dropped, so just the two sectors
// before it remain. A missing answer counts as a lost board, as unplugging does, and then the
// final line stands alone.
INSTANTIATE_TEST_SUITE_P(
    Positions, ReadFlashFailureTest,
    ::testing::Values(
        ReadFlashFailureCase{"StallFirst",
                       FaultRule{.request = 0xC3, .index = 0, .kind = FaultKind::stall},
                       -1,
                       -1,
                       0,
                       {"[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE ",
                        kStopped + "0, 0 of 4 sectors read: the sector did not arrive in full"}},
        ReadFlashFailureCase{"ShortMiddle",
                       FaultRule{.request = 0xC3, .index = 2, .kind = FaultKind::short_length, .short_length = 4},
                       -1,
                       -1,
                       2,
                       {"[HAL][ERROR] Error read : sector 2 gave 4 bytes ",
                        kStopped + "2, 2 of 4 sectors read: the sector did not arrive in full"}},
        ReadFlashFailureCase{"NoAnswerMiddle",
                       FaultRule{.request = 0xC3, .index = 1, .kind = FaultKind::timeout},
                       -1,
                       FlashCmd::board_lost,
                       1,
                       {kStopped + "1, 1 of 4 sectors read: the board stopped answering"}},
        ReadFlashFailureCase{"GoneLast", std::nullopt, 3, FlashCmd::board_lost, 3,
                       {kStopped + "3, 3 of 4 sectors read: the board was unplugged or reset"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first piece is accepted and the second refused. That sector had already been read by then,
// hence two requests, and the remaining two of the 1024 bytes are not asked for.
TEST_F(FlashBoardTest, ReadFlashStopsWhenTheKeeperRefuses) {
    FlashCmd commands;
    int pieces = 0;
    const FlashCmd::ByteSink refuse_second = [&pieces](const unsigned char*, std::size_t) { return ++pieces < 2; };

    EXPECT_EQ(commands.read_flash(handle(), 1024, refuse_second), -1);

    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(FlashBoardTest, ReadFlashOfNothingOrMoreThanTheFlashSendsNothing) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    Kept kept;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.read_flash(handle(), 0, kept.sink()), -1);
    // 256 << 20 is 268435456, the full size, so this asks for a single byte too many.
    EXPECT_EQ(commands.read_flash(handle(), (std::uint64_t{256} << 20) + 1, kept.sink()), -1);

    // Both sizes are refused before the first transfer, and the sink is not called.
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][INFO] Size to read 0 ",
                            "[HAL][ERROR] Cannot read 0 bytes: the flash has 268435456 addressable bytes ",
                            "[HAL][INFO] Size to read 268435457 ",
                            "[HAL][ERROR] Cannot read 268435457 bytes: the flash has 268435456 addressable bytes "));
}

}  // namespace
