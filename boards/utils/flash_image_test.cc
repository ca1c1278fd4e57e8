// Writing an image and the serial record against the virtual board: the
// requests in order, the log lines, the counters and the flash contents.

#include "boards/utils/flash_cmd.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "boards/utils/flash_busy_limit.h"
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
using virtual_board::Direction;
using virtual_board::FaultKind;
using virtual_board::FaultRule;

// The vector arrives by value, so the caller's image stays as it was and can still be compared. A
// size below the current one would cut bytes off, so callers pass the byte count of the whole
// sectors written: 1000 bytes padded to 1024 gain 24 zeros.
std::vector<unsigned char> padded(std::vector<unsigned char> bytes, std::size_t size) {
    bytes.resize(size, 0x00);
    return bytes;
}

// Erased flash reads as 0xFF, while the padding of an image is 0x00. The difference lets a test
// tell a padded sector from one that was never written.
std::vector<unsigned char> erased(std::size_t size) { return std::vector<unsigned char>(size, 0xFF); }

// The 1000-byte image takes four sectors of 256 bytes, so it covers 1024 of the 65536 bytes in its
// erase sector. The test pins the whole exchange: the requests, the log at its finest level, the
// error count, and the flash both inside and after the image.
TEST_F(FlashBoardTest, ControllerImageIsPaddedWrittenAndVerified) {
    FlashCmd commands = FlashCmd::fx3_command_set();
    const std::vector<unsigned char> image = counting_bytes(1000);
    const std::string path = file_with("image.img", image);
    int errors = 0;
    // Trace level brings in the read and erase lines as well. At Info only the size and the write
    // lines would be captured, and the order of reads, erase and writes in the log would go
    // unchecked.
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, 0, &errors), 0);

    EXPECT_EQ(errors, 0);
    // image_run stands for the complete sequence, not just the writes: sectors 4 to 255 are read
    // twice, then come the erase and its status, then a write, a status and a read-back for
    // sectors 0 to 3.
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 4)));
    std::vector<std::string> lines = {"[HAL][INFO] Size to flash 1024 "};
    // The lines for the sectors being kept, 4 to 255, come after the size and before the erase,
    // because the erase would destroy what they read.
    for (const std::string& line : flash_test::kept_read_lines(4, 256)) {
        lines.push_back(line);
    }
    lines.insert(lines.end(), {"[HAL][TRACE] Erase sector 0 ", "[HAL][INFO] Write sector 0 ",
                               "[HAL][TRACE] Read sector 0 ", "[HAL][INFO] Write sector 1 ",
                               "[HAL][TRACE] Read sector 1 ", "[HAL][INFO] Write sector 2 ",
                               "[HAL][TRACE] Read sector 2 ", "[HAL][INFO] Write sector 3 ",
                               "[HAL][TRACE] Read sector 3 "});
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
    EXPECT_EQ(flash_bytes(commands, 0, 1024), padded(image, 1024));
    // The kept sectors read blank here, so nothing was written back to them and they are still as
    // the erase left them.
    EXPECT_EQ(flash_bytes(commands, 1024, 65536 - 1024), erased(65536 - 1024));
}

// The front end reads the file before it opens the board, then hands the bytes over.
TEST_F(FlashBoardTest, ImageInMemoryIsPaddedWrittenAndVerifiedAsItsFileWouldBe) {
    FlashCmd commands = FlashCmd::fx3_command_set();
    const std::vector<unsigned char> image = counting_bytes(1000);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    // This overload takes the bytes themselves, so it has no path and no skip argument. The
    // expected requests, first log line and contents are the same as for the 1000-byte file.
    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 4)));
    EXPECT_EQ(capture.lines().front(), "[HAL][INFO] Size to flash 1024 ");
    EXPECT_EQ(flash_bytes(commands, 0, 1024), padded(image, 1024));
}

// The image is one byte longer than an erase sector: 65537 bytes need 17 sectors of 4096, which
// makes 69632 bytes. Sector 16 is then the first of erase sector 1, so a second erase has to
// happen in the middle of the run.
TEST_F(FlashBoardTest, FpgaImageErasesEachEraseSectorBeforeItsFirstSector) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    const std::vector<unsigned char> image = counting_bytes(65537);
    const std::string path = file_with("bitstream.bit", image);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, 0, &errors), 0);

    EXPECT_EQ(errors, 0);
    // image_run puts erase sector 1 right before the write of sector 16.
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 17)));
    // Contains is enough here because the Info capture also holds a line per written sector, and
    // those are not what this test is about.
    EXPECT_THAT(capture.lines(), Contains("[HAL][INFO] Size to flash 69632 "));
    EXPECT_EQ(flash_bytes(commands, 0, 69632), padded(image, 69632));
    // Both erase sectors end at byte 131072. Sectors 17 to 31 were only read ahead of the second
    // erase and, being blank, stay blank.
    EXPECT_EQ(flash_bytes(commands, 69632, 131072 - 69632), erased(131072 - 69632));
}

struct PaddingCase {
    // The size is that of the file before the skip. The expected sector count is what remains
    // after the skip, divided by 256 and rounded up.
    std::size_t file_size;
    long skip;
    int sectors;
};

// GoogleTest calls this to show the parameter, for instance 1000BytesSkip100. The suite below
// gives no name generator, so this text is what tells one case from another in the output.
void PrintTo(const PaddingCase& test_case, std::ostream* out) {
    *out << test_case.file_size << "BytesSkip" << test_case.skip;
}

class PaddingTest : public FlashBoardTest, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(PaddingTest, WritesWholeSectorsFromTheByteAfterTheSkip) {
    FlashCmd commands;
    const std::vector<unsigned char> file = counting_bytes(GetParam().file_size);
    const std::string path = file_with("image.img", file);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, GetParam().skip, &errors), 0);

    // The expected size is built from the sector count in the case, not from the file length, so
    // an error in the rounding cannot cancel itself out.
    const std::size_t size = static_cast<std::size_t>(GetParam().sectors) * 256;
    EXPECT_EQ(capture.lines().front(), "[HAL][INFO] Size to flash " + std::to_string(size) + " ");
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, GetParam().sectors)));
    // The test computes the skip on its own. The lower bound matters for the case with -5, which
    // has to behave as a skip of 0; without it the iterator below would point before the start of
    // the file.
    const long skipped = std::clamp(GetParam().skip, 0L, static_cast<long>(file.size()));
    const std::vector<unsigned char> rest(file.begin() + skipped, file.end());
    EXPECT_EQ(flash_bytes(commands, 0, size), padded(rest, size));
}

// The cases sit at the edges of the rounding. 512 bytes fill two sectors with no third one added,
// 1 byte still takes a whole sector, 1000 less 100 leaves 900 bytes in four sectors, 1000 less 999
// leaves a single byte, and 300 bytes with a negative skip count as 300, two sectors.
INSTANTIATE_TEST_SUITE_P(Sizes, PaddingTest,
                         ::testing::Values(PaddingCase{512, 0, 2}, PaddingCase{1, 0, 1}, PaddingCase{1000, 100, 4},
                                           PaddingCase{1000, 999, 1}, PaddingCase{300, -5, 2}));

// The parameter does two jobs: zero or more is the skip applied to a 100-byte file, while a
// negative value selects an empty file.
class UnreadableFileTest : public FlashBoardTest, public ::testing::WithParamInterface<long> {};

TEST_F(FlashBoardTest, MissingFileIsReportedAndNothingSent) {
    FlashCmd commands;
    const std::string path = scratch_path("missing.img");
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, 0, &errors), -1);

    // The cause and the consequence are separate lines, in this order. The comparison is exact, so
    // a third line at any level down to Trace would fail the test.
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Cannot open " + path + ": No such file or directory ",
                                             "[HAL][ERROR] Unable to read " + path + " "));
    EXPECT_THAT(requests(), IsEmpty());
    // The counter is for bad sectors. A file that cannot be opened shows in the return value of -1
    // and leaves the counter alone.
    EXPECT_EQ(errors, 0);
}

// An empty file, and skips that leave nothing of a 100-byte file.
TEST_P(UnreadableFileTest, NothingLeftIsReportedAndNothingSent) {
    FlashCmd commands;
    const std::string path =
        GetParam() < 0 ? file_with("empty.img", std::vector<unsigned char>{}) : file_with("short.img", counting_bytes(100));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    // The -1 that selects the empty file must not reach the code as a skip, so it is raised to 0
    // here.
    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, std::max(GetParam(), 0L), &errors), -1);

    std::vector<std::string> expected = {"[HAL][ERROR] Unable to read " + path + " "};
    // The empty file gets an extra line in front that gives the reason. A skip of 100 or 5000 over
    // 100 bytes reports just the final line, since the file itself could be read.
    if (GetParam() < 0) {
        expected.insert(expected.begin(), "[HAL][ERROR] Cannot read " + path + ": it holds no byte ");
    }
    EXPECT_THAT(capture.lines(), ElementsAreArray(expected));
    EXPECT_THAT(requests(), IsEmpty());
}

// 100 is the boundary, a skip of exactly the file's length, and 5000 lies well beyond it. Both
// have to be caught before any sector count is worked out from the remainder.
INSTANTIATE_TEST_SUITE_P(Skips, UnreadableFileTest, ::testing::Values(-1L, 100L, 5000L));

TEST_F(FlashBoardTest, BusyFlashIsAwaitedAfterEveryEraseAndWrite) {
    FlashCmd commands;
    // With this setting the board answers a wait with three busy statuses before the ready one, so
    // an erase or a write is followed by four status requests.
    board().config().busy_polls = 3;
    std::vector<unsigned char> image = counting_bytes(512);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    // The last field is the byte the board answered, 01 while busy and 00 when ready. The two
    // strings differ only there, so the data has to stay in the line for status requests.
    const std::string busy = "c0 c4 0000 0000 1 1 01";
    const std::string ready = "c0 c4 0000 0000 1 1 00";
    // What follows the image in its erase sector is read before the erase, without a status wait.
    std::vector<std::string> lines;
    for (const auto& entry : board().transcript()) {
        const std::string line = virtual_board::format_transcript_line(entry);
        // Searching with rfind from position 0 is a prefix test. Status lines keep their answer so
        // that busy and ready can be told apart, and the other lines lose their data, as the image
        // bytes do not matter here.
        lines.push_back(line.rfind("c0 c4", 0) == 0 ? line : flash_test::without_data(entry));
    }
    std::vector<std::string> expected = flash_test::kept_reads(commands, 2, 256);
    // A wait ends before the next step starts: the erase is ready before sector 0 is written, and
    // the write of a sector is ready before that sector is read back. A read sent during the busy
    // time would show up between the polls.
    expected.insert(expected.end(), {"40 c4 0001 0000 0 0", busy, busy, busy, ready,  //
                                     "40 c2 0000 0000 256 256", busy, busy, busy, ready, "c0 c3 0000 0000 256 256",
                                     "40 c2 0000 0001 256 256", busy, busy, busy, ready, "c0 c3 0000 0001 256 256"});
    EXPECT_THAT(lines, ElementsAreArray(expected));
    EXPECT_EQ(errors, 0);
}

// Three of the four sectors get a damaged read-back. The run still returns 0, so a caller has to
// look at the counter, not just the result, to learn that sectors were bad.
TEST_F(FlashBoardTest, EachBadReadBackIsCountedAndTheRunGoesOn) {
    FlashCmd commands;
    for (std::uint16_t sector : {1, 2, 3}) {
        // The index of a request carries the sector number, so each rule hits the read-back of its
        // own sector. Sectors 1 to 3 belong to the image and are not among the kept ones read
        // before the erase, which start at 4.
        board().add_fault(FaultRule{.request = 0xC3, .index = sector, .kind = FaultKind::corrupt, .corrupt_offset = 17});
    }
    std::vector<unsigned char> image = counting_bytes(1024);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 3);
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][INFO] Write sector 0 ", "[HAL][INFO] Write sector 1 ", "[HAL][WARNING] Bad flash ",
                            "[HAL][INFO] Write sector 2 ", "[HAL][WARNING] Bad flash ", "[HAL][INFO] Write sector 3 ",
                            "[HAL][WARNING] Bad flash "));
    // The fault changes the answers on their way back and not the flash, so the contents are still
    // the full image.
    EXPECT_EQ(flash_bytes(commands, 0, 1024), image);
}

// One byte of one sector's read-back flipped, at either end of the sector, in
// both command sets: the comparison after each write looks at every byte.
struct FlippedReadBackCase {
    const char* name;
    // A pointer to the factory rather than a finished command set. The test calls it to get the
    // sector size, and the same test body serves both sets.
    FlashCmd (*commands)();
    bool last_byte;
};

void PrintTo(const FlippedReadBackCase& test_case, std::ostream* out) { *out << test_case.name; }

class FlippedReadBackTest : public FlashBoardTest, public ::testing::WithParamInterface<FlippedReadBackCase> {};

TEST_P(FlippedReadBackTest, MakesThatSectorBad) {
    FlashCmd commands = GetParam().commands();
    // The last offset follows the sector size of the set, 255 for the controller set and 4095 for
    // the FPGA set. A comparison that stops one byte early or starts one byte late would miss one
    // of the two ends.
    const int offset = GetParam().last_byte ? commands.sector_size - 1 : 0;
    // Sector 1 is the middle one of three, so the test also shows that the sectors before and
    // after it are not blamed.
    board().add_fault(FaultRule{.request = commands.read_request, .index = 1, .kind = FaultKind::corrupt,
                                .corrupt_offset = offset});
    std::vector<unsigned char> image = counting_bytes(3 * static_cast<std::size_t>(commands.sector_size));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    // One flipped byte makes one bad sector: the counter counts sectors, not bytes.
    EXPECT_EQ(errors, 1);
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Write sector 0 ", "[HAL][INFO] Write sector 1 ",
                                             "[HAL][WARNING] Bad flash ", "[HAL][INFO] Write sector 2 "));
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 3)));
    // Only the answer was damaged: the flash holds the image.
    EXPECT_EQ(flash_bytes(commands, 0, image.size()), image);
}

// Two command sets times the two ends of a sector. The generator at the end turns the name field
// into the test name, so the names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Bytes, FlippedReadBackTest,
    ::testing::Values(FlippedReadBackCase{"FirmwareFirstByte", &FlashCmd::fx3_command_set, false},
                      FlippedReadBackCase{"FirmwareLastByte", &FlashCmd::fx3_command_set, true},
                      FlippedReadBackCase{"FpgaFirstByte", &FlashCmd::fpga_command_set, false},
                      FlippedReadBackCase{"FpgaLastByte", &FlashCmd::fpga_command_set, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a progress observer hears, in order.
struct HeardProgress {
    // The values are running totals in the order they were reported, not the size of each step.
    std::vector<std::uint64_t> bytes;
    // The callback holds the address of this object. A copy of the struct would still push into
    // the original's vector, so tests make one in place and pass a pointer to its observer.
    Lumora::ProgressObserver observer{[this](std::uint64_t done) { bytes.push_back(done); }, {}};
};

// Builds the running totals expected of an observer. For a sector size of 4096 and a count of 17
// they start at 4096 and 8192 and end at 69632.
std::vector<std::uint64_t> every_sector_of(std::uint64_t sector_size, std::uint64_t count) {
    std::vector<std::uint64_t> bytes;
    for (std::uint64_t sector = 1; sector <= count; ++sector) {
        bytes.push_back(sector * sector_size);
    }
    return bytes;
}

// The same requests as without an observer; the observer hears each sector
// done, and only the per-sector Info lines give way to it.
TEST_F(FlashBoardTest, AProgressObserverTakesThePlaceOfTheWriteSectorLines) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    // The fault sits on sector 3, which is read just once, as its read-back. It proves that a bad
    // sector still warns and counts while an observer is listening.
    board().add_fault(FaultRule{.request = 0xC6, .index = 3, .kind = FaultKind::corrupt});
    // The image is 100 bytes short of 17 sectors, so the last reported total of 69632 shows that
    // progress counts padded sectors rather than the bytes of the image.
    const std::vector<unsigned char> image = counting_bytes(17 * 4096 - 100);
    HeardProgress heard;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors, &heard.observer), 0);

    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 17)));
    // The size line and the warning remain while the 17 write lines are gone. The warning does not
    // name its sector.
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to flash 69632 ", "[HAL][WARNING] Bad flash "));
    // The bad sector counts as done like the others: there are 17 reports with none missing or
    // repeated.
    EXPECT_EQ(heard.bytes, every_sector_of(4096, 17));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(flash_bytes(commands, 0, 69632), padded(image, 69632));
}

TEST_F(FlashBoardTest, FailedWriteShowsAsBadFlash) {
    FlashCmd commands;
    // The write of sector 1 is refused by the board. That does not end the run; the sector is then
    // read back, differs from the image and is counted once.
    board().add_fault(FaultRule{.request = 0xC2, .index = 1, .kind = FaultKind::stall});
    std::vector<unsigned char> image = counting_bytes(512);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 1);
    // The refused write left sector 1 as erased, which is why its read-back cannot match.
    EXPECT_EQ(flash_bytes(commands, 256, 256), erased(256));
}

struct StartCase {
    const char* name;
    FlashCmd commands;
    // Counted in sectors of the chosen command set, so the same number lies at different byte
    // addresses in the two sets.
    unsigned long start_sector;
    bool accepted;
};

void PrintTo(const StartCase& test_case, std::ostream* out) { *out << test_case.name; }

class StartSectorTest : public FlashBoardTest, public ::testing::WithParamInterface<StartCase> {};

// Writing needs an erase first, and an erase takes a whole block, so a start inside a block would
// wipe the sectors in front of it. A refused start also gives 0 and leaves the counter at 0; what
// tells the two outcomes apart is the error line and the absence of requests.
TEST_P(StartSectorTest, MustBeginAnEraseSector) {
    FlashCmd commands = GetParam().commands;
    std::vector<unsigned char> image = counting_bytes(static_cast<std::size_t>(commands.sector_size));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, GetParam().start_sector, -1, &errors), 0);

    const int sector = static_cast<int>(GetParam().start_sector);
    if (GetParam().accepted) {
        EXPECT_THAT(capture.lines(), IsEmpty());
        EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, sector, 1)));
        // The sector number times the sector size gives the byte address: sector 16 of the FPGA
        // set and sector 256 of the controller set are both byte 65536.
        EXPECT_EQ(flash_bytes(commands, static_cast<std::uint32_t>(sector * commands.sector_size), image.size()), image);
    } else {
        EXPECT_THAT(capture.lines(),
                    ElementsAre("[HAL][ERROR] The start sector must be at the beginning of an erase sector "));
        EXPECT_THAT(requests(), IsEmpty());
    }
    EXPECT_EQ(errors, 0);
}

// An FPGA erase sector holds 16 sectors and a controller one holds 256. So 16 is a valid start in
// the first set and not in the second, and 24 fails because it lies 8 sectors into its block.
INSTANTIATE_TEST_SUITE_P(Starts, StartSectorTest,
                         ::testing::Values(StartCase{"Fpga1", FlashCmd::fpga_command_set(), 1, false},
                                           StartCase{"Fpga16", FlashCmd::fpga_command_set(), 16, true},
                                           StartCase{"Fpga24", FlashCmd::fpga_command_set(), 24, false},
                                           StartCase{"Controller16", FlashCmd::fx3_command_set(), 16, false},
                                           StartCase{"Controller256", FlashCmd::fx3_command_set(), 256, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is the number of the last sector to write and is included: a limit of 3 from sector 0
// writes four sectors out of an image of ten.
TEST_F(FlashBoardTest, LastSectorEndsTheRun) {
    FlashCmd commands;
    std::vector<unsigned char> image = counting_bytes(10 * 256);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, 3, &errors), 0);

    // Sectors 4 to 9 have data in the image but lie past the limit, so they are handled like the
    // rest of the block: read before the erase and kept.
    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 0, 4)));
    EXPECT_EQ(flash_bytes(commands, 0, 1024), std::vector<unsigned char>(image.begin(), image.begin() + 1024));
    EXPECT_EQ(flash_bytes(commands, 1024, 256), erased(256));
    EXPECT_EQ(errors, 0);
}

// The limit of 100 lies before the start at 256, so the range is empty. That is not an error: the
// result is 0, and the block is not even erased.
TEST_F(FlashBoardTest, LastSectorBeforeTheStartWritesNothing) {
    FlashCmd commands;
    std::vector<unsigned char> image = counting_bytes(10 * 256);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 256, 100, &errors), 0);

    EXPECT_THAT(requests(), IsEmpty());
}

// Sector indices travel in 16 bits: an image running past sector 65535 would
// wrap onto sector 0 and overwrite the start of the flash.
TEST_F(FlashBoardTest, ImageRunningPastTheLastSectorIsRefused) {
    FlashCmd commands;
    // Sector 65280 is the first of the last erase sector, which has room for 256 sectors. With 257
    // the image would need sector 65536, one more than 16 bits can number.
    std::vector<unsigned char> image = counting_bytes(257 * 256);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    // The refusal comes before the first transfer, so the flash is not left half written.
    EXPECT_NE(commands.flash_offset_sector(handle(), image, 65280, -1, &errors), 0);

    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][ERROR] Image does not fit in the flash: it would run past sector 65535 "));
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_EQ(errors, 0);
}

// Refused from its size, before a byte of it is read.
TEST_F(FlashBoardTest, FlashOfAFileTooLargeForTheFlashFails) {
    FlashCmd commands;
    // One byte more than the 65536 sectors of 256 bytes can hold, so this is the smallest file
    // that has to be refused at this sector size.
    const std::string path = file_with("huge.img", counting_bytes(16 * 1024 * 1024 + 1));
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_NE(commands.flash(handle(), path.c_str(), 0, -1, 0, &errors), 0);

    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Image does not fit in the flash: " + path +
                                             " is larger than 16777216 bytes, 65536 sectors of 256 bytes "));
    EXPECT_THAT(requests(), IsEmpty());
}

// A start sector beyond the range cannot be reached at all.
TEST_F(FlashBoardTest, StartBeyondTheLastSectorIsRefused) {
    FlashCmd commands;
    std::vector<unsigned char> image = counting_bytes(256);
    int errors = 0;

    // 65536 is a multiple of 256 and so would pass as the beginning of an erase sector. It is the
    // range that rules it out.
    EXPECT_NE(commands.flash_offset_sector(handle(), image, 65536, -1, &errors), 0);

    EXPECT_THAT(requests(), IsEmpty());
}

// The last-sector limit keeps a long image inside the flash: it is accepted
// and written up to the limit.
TEST_F(FlashBoardTest, LimitInsideTheFlashMakesALongImageFit) {
    FlashCmd commands;
    // Without the limit the 300 sectors would run to sector 65579. With a limit of 65281 two
    // sectors are left, and whether the image fits is judged on those.
    std::vector<unsigned char> image = counting_bytes(300 * 256);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 65280, 65281, &errors), 0);

    EXPECT_THAT(requests(), ElementsAreArray(image_run(commands, 65280, 2)));
    // Byte addresses need more than 16 bits here: 65280 times 256 is 16711680. The comparison
    // covers the two sectors that were allowed.
    EXPECT_EQ(flash_bytes(commands, 65280u * 256, 512), std::vector<unsigned char>(image.begin(), image.begin() + 512));
    EXPECT_EQ(errors, 0);
}

// The last addressable sector itself is written.
TEST_F(FlashBoardTest, ImageEndingOnTheLastSectorFits) {
    FlashCmd commands;
    std::vector<unsigned char> image = counting_bytes(256 * 256);
    int errors = 0;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 65280, -1, &errors), 0);

    // The image fills the whole erase sector, so nothing has to be kept or read first: one erase
    // and one status, then a write, a status and a read-back for 256 sectors, 770 requests in all.
    EXPECT_EQ(requests().size(), 2u + 256u * 3u);
    EXPECT_EQ(flash_bytes(commands, 65280u * 256, image.size()), image);
    EXPECT_EQ(errors, 0);
}

// Data that ends inside a sector: the last write is refused, and the
// read-back compares nothing beyond the data, counting the sector as bad.
TEST_F(FlashBoardTest, PartialLastSectorCountsAsBad) {
    FlashCmd commands;
    // This entry point does not pad, unlike flash. 300 bytes give one full sector and 44 bytes of
    // a second one.
    std::vector<unsigned char> image = counting_bytes(300);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    // The kept sectors start at 2: the partly filled sector 1 counts as part of the image and is
    // not preserved.
    std::vector<std::string> expected = flash_test::kept_reads(commands, 2, 256);
    // No write goes out for sector 1, and so no status wait follows it either, but its read-back
    // is still sent.
    expected.insert(expected.end(), {"40 c4 0001 0000 0 0", "c0 c4 0000 0000 1 1", "40 c2 0000 0000 256 256",
                                     "c0 c4 0000 0000 1 1", "c0 c3 0000 0000 256 256", "c0 c3 0000 0001 256 256"});
    EXPECT_THAT(requests(), ElementsAreArray(expected));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][INFO] Write sector 0 ",
                            "[HAL][ERROR] Error write : not enough datas to fill a sector ",
                            "[HAL][WARNING] Bad flash "));
    EXPECT_EQ(errors, 1);
}

// The transfers of a run up to the one that lost the board, which ended with `result`.
std::vector<std::string> run_until_lost(std::vector<std::string> run, int lost_at, int result) {
    run.resize(static_cast<std::size_t>(lost_at));
    std::string& last = run.back();
    last = last.substr(0, last.rfind(' ') + 1) + std::to_string(result);
    return run;
}

TEST_F(FlashBoardTest, BoardLeavingMidFlashEndsTheRunAtOnce) {
    FlashCmd commands;
    const std::string path = file_with("image.img", counting_bytes(1000));
    // Sectors 4 to 255 read twice, erase, its status, then write, status and
    // read of sector 0 go through.
    board().set_gone_after(2 * 252 + 5);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    // A lost board has its own result, distinct from the 0 of a finished run, even one with bad
    // sectors.
    EXPECT_EQ(commands.flash(handle(), path.c_str(), 0, -1, 0, &errors), FlashCmd::board_lost);

    EXPECT_THAT(requests(), ElementsAreArray(run_until_lost(image_run(commands, 0, 4), 2 * 252 + 6, -19)));
    std::vector<std::string> lines = {"[HAL][INFO] Size to flash 1024 "};
    for (const std::string& line : flash_test::kept_read_lines(4, 256)) {
        lines.push_back(line);
    }
    // The write line of sector 1 appears before the transfer is tried, so it does not mean the
    // sector was written. The closing line counts just sector 0, which had also been read back.
    lines.insert(lines.end(), {"[HAL][TRACE] Erase sector 0 ", "[HAL][INFO] Write sector 0 ",
                               "[HAL][TRACE] Read sector 0 ", "[HAL][INFO] Write sector 1 ",
                               "[HAL][ERROR] Flashing stopped at sector 1, 1 of 4 sectors written: the board was "
                               "unplugged or reset"});
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
    // A lost board is reported by the result and the log line. The counter stays reserved for
    // sectors that were found bad.
    EXPECT_EQ(errors, 0);
}

enum class Loss { unplugged, no_answer };

struct LossCase {
    const char* name;
    int lost_at;  // the transfer that finds the board lost, counted from 1
    Loss loss;
    // The one line expected in the log. It is compared as a whole, including the stop sector and
    // the number of sectors done.
    std::string line;
};

void PrintTo(const LossCase& test_case, std::ostream* out) { *out << test_case.name; }

// A board lost at transfer `lost_at`: gone from there on, or that transfer never answered.
class LinkLossTest : public FlashBoardTest, public ::testing::WithParamInterface<LossCase> {
protected:
    void SetUp() override {
        if (GetParam().loss == Loss::unplugged) {
            // The setting is the number of transfers that still work, so it is one less than the
            // position of the first failing one.
            board().set_gone_after(GetParam().lost_at - 1);
        } else {
            // The rule names no request, so nth counts over all transfers and matches the
            // numbering of lost_at.
            board().add_fault(FaultRule{.nth = GetParam().lost_at, .kind = FaultKind::timeout});
            // A transfer that is never answered has to run into its timeout, and 200 ms keeps
            // these cases short.
            usb::set_request_timeout_ms(200);
        }
    }
    void TearDown() override {
        // The timeout is set by a free function and not on the fixture's board, so it would carry
        // over into later tests. Setting it to 0 is done for both kinds of loss.
        usb::set_request_timeout_ms(0);
        FlashBoardTest::TearDown();
    }
    // The result recorded for the failing transfer: -19 once the board is gone, -110 when the
    // transfer got no answer.
    int lost_result() const { return GetParam().loss == Loss::unplugged ? -19 : -110; }
};

class ImageLinkLossTest : public LinkLossTest {};

// 17 FPGA sectors: erase sector 0, sectors 0 to 15, erase sector 1, sector 16.
TEST_P(ImageLinkLossTest, EndsTheRunWithOneLine) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<unsigned char> image = counting_bytes(17 * 4096);
    int errors = 0;
    // At Warning the Info lines of the sectors written earlier stay out, so the expected log is
    // the single closing line.
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), FlashCmd::board_lost);

    EXPECT_THAT(requests(), ElementsAreArray(run_until_lost(image_run(commands, 0, 17), GetParam().lost_at, lost_result())));
    EXPECT_THAT(capture.lines(), ElementsAre(GetParam().line));
    EXPECT_EQ(errors, 0);
}

// Shared ending of the expected lines for a board that is gone. A board that merely stops
// answering is reported in other words, so the two causes cannot be mixed up.
const std::string kUnplugged = "the board was unplugged or reset";

// The positions follow from the run. Erase and status are transfers 1 and 2 and a sector takes
// three, so sector 5 has its write at 18, its status at 19 and its read-back at 20. The first 16
// sectors end at 50. Sectors 17 to 31 are then read twice, 51 to 80, and the second erase is 81.
// Sector 16 ends with its read-back at 85. A sector counts as written only after its read-back,
// hence 5 and not 6 at transfer 20.
INSTANTIATE_TEST_SUITE_P(
    Transfers, ImageLinkLossTest,
    ::testing::Values(
        LossCase{"FirstErase", 1, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 0, 0 of 17 sectors written: " + kUnplugged},
        LossCase{"StatusAfterErase", 2, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 0, 0 of 17 sectors written: " + kUnplugged},
        LossCase{"Write", 18, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 5, 5 of 17 sectors written: " + kUnplugged},
        LossCase{"StatusAfterWrite", 19, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 5, 5 of 17 sectors written: " + kUnplugged},
        LossCase{"ReadBack", 20, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 5, 5 of 17 sectors written: " + kUnplugged},
        LossCase{"ReadingWhatFollowsTheImage", 51, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 16 while reading what follows the image, 16 of 17 sectors "
                 "written: " + kUnplugged},
        LossCase{"SecondErase", 81, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 16, 16 of 17 sectors written: " + kUnplugged},
        LossCase{"LastReadBack", 85, Loss::unplugged,
                 "[HAL][ERROR] Flashing stopped at sector 16, 16 of 17 sectors written: " + kUnplugged},
        LossCase{"WriteNeverAnswered", 18, Loss::no_answer,
                 "[HAL][ERROR] Flashing stopped at sector 5, 5 of 17 sectors written: the board stopped answering"},
        LossCase{"ReadBackNeverAnswered", 20, Loss::no_answer,
                 "[HAL][ERROR] Flashing stopped at sector 5, 5 of 17 sectors written: the board stopped answering"}),
    [](const auto& info) { return std::string(info.param.name); });

// A flash that never stops answering busy ends the run at its first wait.
TEST_F(FlashBoardTest, FlashThatStaysBusyEndsTheRun) {
    FlashCmd commands;
    // The board would go on answering busy for more polls than any run can make, so only the time
    // limit can end the wait.
    board().config().busy_polls = INT_MAX;
    set_flash_busy_limit_ms(200);
    std::vector<unsigned char> image = counting_bytes(512);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    const int result = commands.flash_offset_sector(handle(), image, 0, -1, &errors);
    // Set to 0 before the checks, because ASSERT_GE below leaves the test at once when it fails,
    // and the 200 ms limit would then stay on for the tests that follow.
    set_flash_busy_limit_ms(0);

    EXPECT_EQ(result, FlashCmd::board_lost);
    std::vector<std::string> lines = flash_test::kept_read_lines(2, 256);
    lines.insert(lines.end(), {"[HAL][TRACE] Erase sector 0 ",
                               "[HAL][ERROR] Flashing stopped at sector 0, 0 of 2 sectors written: the flash stayed "
                               "busy for more than 200 ms"});
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
    const std::vector<std::string> kept = flash_test::kept_reads(commands, 2, 256);
    const std::vector<std::string> sent = requests();
    // How many polls fit into 200 ms depends on the machine, so the requests cannot be compared as
    // a fixed list. At least the kept reads, the erase and one status must be there, and the
    // checks below index on that basis.
    ASSERT_GE(sent.size(), kept.size() + 2);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.begin()));
    EXPECT_EQ(sent[kept.size()], "40 c4 0001 0000 0 0");
    // Everything sent after the kept reads, less the erase, has to be a status request. This
    // proves that no write or read-back went out while the flash was busy.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "c0 c4 0000 0000 1 1"),
              static_cast<long>(sent.size() - kept.size()) - 1);
    EXPECT_EQ(errors, 0);
}

// A zero-padded sector read back short would match its padding with the zeros
// that stand for what did not arrive: only a whole sector verifies.
TEST_F(FlashBoardTest, ShortReadBackOfAPaddedSectorIsBadFlash) {
    FlashCmd commands;
    // The test does the padding itself, as this entry point takes the bytes as they are: 100 bytes
    // of data and 156 zeros make one whole sector.
    std::vector<unsigned char> image = padded(counting_bytes(100), 256);
    // The answer is cut exactly where the data ends. The 100 bytes that arrive are right, so only
    // the length can show that something is missing.
    board().add_fault(FaultRule{.request = 0xC3, .index = 0, .kind = FaultKind::short_length, .short_length = 100});
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), 0);

    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Write sector 0 ",
                                             "[HAL][ERROR] Error read : sector 0 gave 100 bytes ",
                                             "[HAL][WARNING] Bad flash "));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(flash_bytes(commands, 0, 256), image);
}

// The serial record of an FPGA board: sector 600, in erase sector 37.
class SerialRecordTest : public FlashBoardTest {
protected:
    // Sector 600 divided by 16 is 37 with a remainder of 8, so the record starts 8 sectors, or
    // 32768 bytes, into erase sector 37.
    static constexpr std::uint32_t kRecordAddress = 600 * 4096;

    FlashCmd commands = FlashCmd::fpga_command_set();

    // Erase sectors 36 to 38 hold data that is not the serial record's.
    std::vector<unsigned char> preload() {
        const std::vector<unsigned char> contents = counting_bytes(3 * 65536, 3);
        // The block of the record gets a filled neighbour on either side, so an erase of the wrong
        // block would show. The returned bytes begin at erase sector 36: offset 65536 is the start
        // of erase sector 37 and 65536 + 32768 is the record.
        flash_memory(commands).load(36 * 65536, contents);
        return contents;
    }

    // A single reading of the block, sectors 592 to 607, as 37 times 16 is 592. The writer reads
    // it twice, so tests that use this list look at a run that ended in the first reading.
    static std::vector<std::string> reads_of_erase_sector(const FlashCmd& commands) {
        std::vector<std::string> lines;
        for (int sector = 592; sector < 608; ++sector) {
            lines.push_back(flash_test::read_request(commands, sector));
        }
        return lines;
    }
};

TEST_F(SerialRecordTest, LandsAtItsSectorAndKeepsTheRest) {
    std::vector<unsigned char> expected = preload();
    const std::vector<unsigned char> record = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Only these 8 bytes of the expected contents change. The rest of the block has to survive the
    // erase through the copy that was read before it.
    std::copy(record.begin(), record.end(), expected.begin() + 65536 + 32768);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, record), 0);

    // The erase sector is read twice before it is erased.
    std::vector<std::string> expected_requests = flash_test::kept_reads(commands, 592, 608);
    // Sixteen sectors from 592 end on the block boundary, so image_run adds no reads of its own
    // here. It contributes the erase, its status and the 16 rewrites, 50 requests after the 32
    // reads.
    const std::vector<std::string> rewrite = image_run(commands, 592, 16);
    expected_requests.insert(expected_requests.end(), rewrite.begin(), rewrite.end());
    EXPECT_THAT(requests(), ElementsAreArray(expected_requests));
    // Unlike an image run, the serial writer gives no line for the sectors it writes, so a clean
    // run is silent at Info.
    EXPECT_THAT(capture.lines(), IsEmpty());
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
    EXPECT_EQ(flash_bytes(commands, kRecordAddress, 8), record);
}

// Sectors that read all 0xFF, the record placed, are left as the erase leaves
// them: only the sectors that hold data are written and read back.
TEST_F(SerialRecordTest, SectorsThatAreBlankAreNotWrittenBack) {
    const std::vector<unsigned char> data = counting_bytes(4 * 4096, 5);
    // This test does not use preload: sectors 592 to 595 hold data and the others of the block
    // stay blank, except for the record's own sector once the record is placed in it.
    flash_memory(commands).load(592 * 4096, data);
    const std::vector<unsigned char> record = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    int errors = 0;

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, record), 0);

    std::vector<std::string> expected_requests = flash_test::kept_reads(commands, 592, 608);
    expected_requests.push_back(flash_test::erase_request(commands, 37));
    expected_requests.push_back(flash_test::status_request(commands));
    // Five of the sixteen sectors are written. Sector 600 was blank in the flash but is not blank
    // any more with the record in it, so the decision has to come after the record is placed.
    for (int sector : {592, 593, 594, 595, 600}) {
        expected_requests.push_back(flash_test::write_request(commands, sector));
        expected_requests.push_back(flash_test::status_request(commands));
        expected_requests.push_back(flash_test::read_request(commands, sector));
    }
    EXPECT_THAT(requests(), ElementsAreArray(expected_requests));
    EXPECT_EQ(errors, 0);
    // Starts from a blank block and lays the data and the record over it, so a stray write to one
    // of the skipped sectors would be caught.
    std::vector<unsigned char> expected(65536, 0xFF);
    std::copy(data.begin(), data.end(), expected.begin());
    std::copy(record.begin(), record.end(), expected.begin() + 32768);
    EXPECT_EQ(flash_bytes(commands, 592 * 4096, 65536), expected);
}

// A record that blanks its sector (all 0xFF over an old one) leaves nothing
// to write there, but the sector is the record's: it is read back, so that an
// erase that did not take shows as a bad sector rather than an old record kept.
TEST_F(SerialRecordTest, ARecordThatBlanksItsSectorIsReadBack) {
    std::vector<unsigned char> old = erased(4096);
    // The old record is 8 bytes of 0x12. They are what remains in the flash if the erase does
    // nothing.
    std::fill(old.begin(), old.begin() + 8, 0x12);
    flash_memory(commands).load(kRecordAddress, old);
    // Erase and status share the request number and differ in direction. Limiting the rule to the
    // outgoing one makes the erase fail and leaves the status working.
    board().add_fault(FaultRule{.request = 0xC7, .direction = Direction::out, .kind = FaultKind::io_error});
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, erased(8)), 0);

    const std::vector<std::string> sent = requests();
    // Two readings of 16 sectors, the erase with its status, and a single read-back. No write is
    // among them, since the whole block is blank with the new record in place.
    EXPECT_EQ(sent.size(), 32u + 2u + 1u);
    EXPECT_EQ(sent.back(), flash_test::read_request(commands, 600));
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][WARNING] Error erase : LIBUSB_ERROR_IO ",
                                             "[HAL][WARNING] Bad flash "));
    // The failed erase alone is only a warning. The count comes from the read-back of sector 600,
    // which still returns the old bytes where 0xFF was expected.
    EXPECT_EQ(errors, 1);
}

struct KeptCase {
    const char* name;
    std::size_t image_size;  // written from sector 592, the first of erase sector 37
};

void PrintTo(const KeptCase& test_case, std::ostream* out) { *out << test_case.name; }

// Builds on the serial fixture to get its preloaded blocks, so both the record's place and the
// blocks on either side hold data that could be lost.
class ImageEndTest : public SerialRecordTest, public ::testing::WithParamInterface<KeptCase> {};

// Wherever the image ends, the flash changes only in the sectors it covers:
// the serial record at sector 600 stays unless the image covers it.
TEST_P(ImageEndTest, ChangesOnlyTheImagesSectors) {
    std::vector<unsigned char> expected = preload();
    const std::vector<unsigned char> image = counting_bytes(GetParam().image_size, 9);
    // Rounds up to whole sectors. 7 * 4096 + 5 bytes become 8 sectors, while exactly 8 * 4096
    // bytes remain 8 and gain none.
    const std::vector<unsigned char> written = padded(image, (image.size() + 4095) / 4096 * 4096);
    std::copy(written.begin(), written.end(), expected.begin() + 65536);
    int errors = 0;

    EXPECT_EQ(commands.flash(handle(), image, 592, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
}

// The image starts at sector 592, so 8 sectors end at 599, right before the record, and 9 sectors
// cover it. One byte more pads out sector 601. With 16 sectors the block is filled exactly, and
// the 17th opens erase sector 38, whose other sectors then have to be kept.
INSTANTIATE_TEST_SUITE_P(Ends, ImageEndTest,
                         ::testing::Values(KeptCase{"InTheFirstSectorOfTheBlock", 100},
                                           KeptCase{"InsideTheSectorBeforeTheRecord", 7 * 4096 + 5},
                                           KeptCase{"JustBeforeTheRecord", 8 * 4096},
                                           KeptCase{"OnTheRecordsSector", 9 * 4096},
                                           KeptCase{"InsideTheSectorAfterTheRecord", 9 * 4096 + 1},
                                           KeptCase{"OnTheBlocksLastSector", 16 * 4096},
                                           KeptCase{"InTheNextBlock", 17 * 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// What follows the image is read twice before the erase and written back
// after the image, each sector read back; a sector that read erased stays so.
TEST_F(SerialRecordTest, WhatFollowsTheImageIsReadBeforeTheEraseAndWrittenBackAfterIt) {
    std::vector<unsigned char> expected = preload();
    // Sector 603 is blanked after preload, so the expected contents, returned before that, have to
    // be changed to match. It lies 11 sectors into the block.
    flash_memory(commands).load(603 * 4096, erased(4096));
    std::fill(expected.begin() + 65536 + 11 * 4096, expected.begin() + 65536 + 12 * 4096, 0xFF);
    const std::vector<unsigned char> image = counting_bytes(8 * 4096, 9);
    std::copy(image.begin(), image.end(), expected.begin() + 65536);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash(handle(), image, 592, -1, &errors), 0);

    std::vector<std::string> sent = flash_test::kept_reads(commands, 600, 608);
    sent.push_back(flash_test::erase_request(commands, 37));
    sent.push_back(flash_test::status_request(commands));
    // The size is that of the image alone, 8 sectors. The kept sectors written back are not part
    // of it, although they get write lines like the image's own.
    std::vector<std::string> lines = {"[HAL][INFO] Size to flash 32768 "};
    for (int sector = 592; sector < 608; ++sector) {
        // Sector 603 is in both readings before the erase, but it needs neither a write nor a
        // read-back, as the erase already leaves it at 0xFF.
        if (sector == 603) {
            continue;
        }
        sent.insert(sent.end(), {flash_test::write_request(commands, sector), flash_test::status_request(commands),
                                 flash_test::read_request(commands, sector)});
        lines.push_back("[HAL][INFO] Write sector " + std::to_string(sector) + " ");
    }
    EXPECT_THAT(requests(), ElementsAreArray(sent));
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
}

// An image that ends on an erase-sector boundary keeps nothing: no read before the erase.
TEST_F(SerialRecordTest, ImageEndingOnABlockBoundaryReadsNothingFirst) {
    std::vector<unsigned char> expected = preload();
    // The image covers sectors 592 to 607, the whole of erase sector 37, so there is nothing after
    // it in the block that the erase could destroy.
    const std::vector<unsigned char> image = counting_bytes(16 * 4096, 9);
    std::copy(image.begin(), image.end(), expected.begin() + 65536);
    int errors = 0;

    EXPECT_EQ(commands.flash(handle(), image, 592, -1, &errors), 0);

    std::vector<std::string> sent = {flash_test::erase_request(commands, 37), flash_test::status_request(commands)};
    for (int sector = 592; sector < 608; ++sector) {
        sent.insert(sent.end(), {flash_test::write_request(commands, sector), flash_test::status_request(commands),
                                 flash_test::read_request(commands, sector)});
    }
    EXPECT_THAT(requests(), ElementsAreArray(sent));
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
}

struct KeptReadFault {
    const char* name;
    FaultRule fault;
    std::vector<std::string> lines;
    // The usual result of these cases. The stop request is the one that sets another value.
    int result = -1;
};

void PrintTo(const KeptReadFault& test_case, std::ostream* out) { *out << test_case.name; }

class KeptReadFaultTest : public SerialRecordTest, public ::testing::WithParamInterface<KeptReadFault> {};

// What could not be kept is not erased, nor is a block a stop was asked for
// while it was read: the run stops before the erase, the flash unchanged from there on.
TEST_P(KeptReadFaultTest, LeavesTheBlockUnerased) {
    const std::vector<unsigned char> before = preload();
    board().add_fault(GetParam().fault);
    std::vector<unsigned char> image = counting_bytes(8 * 4096, 9);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);
    // A test run as a script's background job starts with it ignored, which the handlers would keep.
    ::signal(SIGTERM, SIG_DFL);
    // Constructed after the signal has been given its default action and before the run, and it
    // has to live through the run: the signal arrives in the middle of it.
    const usb::StopOnSignals stop_on_signals;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 592, -1, &errors), GetParam().result);

    EXPECT_THAT(capture.lines(), ElementsAreArray(GetParam().lines));
    // Only read requests may have been sent. A status request would fail this check too, as it
    // would mean that an erase had gone before it.
    for (const std::string& request : requests()) {
        EXPECT_EQ(request.rfind("c0 c6 ", 0), 0u) << request;
    }
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), before);
}

// The image takes sectors 592 to 599, which leaves 600 to 607 as the part to keep. The cases
// append the reason they expect.
const std::string kNotErased = "[HAL][ERROR] Erase sector 37 not erased, the flash from sector 592 on is unchanged: "
                               "sectors 600 to 607 after the image ";

// nth counts among the requests that match the rule. The short read hits the second reading of
// sector 605, after the first one succeeded, and gives 2048 bytes, half a sector. The corrupt
// answer also hits the second reading, so the two differ. A difference has no read error to report
// and gives one line, where a failed read gives two.
INSTANTIATE_TEST_SUITE_P(
    Faults, KeptReadFaultTest,
    ::testing::Values(KeptReadFault{"Stall",
                                    {.request = 0xC6, .index = 601, .kind = FaultKind::stall},
                                    {"[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE ", kNotErased + "could not be read"}},
                      KeptReadFault{"ShortRead",
                                    {.request = 0xC6, .index = 605, .nth = 2, .kind = FaultKind::short_length},
                                    {"[HAL][ERROR] Error read : sector 605 gave 2048 bytes ",
                                     kNotErased + "could not be read"}},
                      KeptReadFault{"SecondReadDiffers",
                                    {.request = 0xC6, .index = 601, .nth = 2, .kind = FaultKind::corrupt},
                                    {kNotErased + "read twice gave different data"}},
                      // A stop asked for while the block is read comes before its erase.
                      KeptReadFault{"StopRequested",
                                    {.request = 0xC6, .index = 601, .kind = FaultKind::signal,
                                     .signal_number = SIGTERM},
                                    {"[HAL][ERROR] Flashing stopped by SIGTERM before erase block 37, 0 of 8 sectors "
                                     "written: the flash holds its old contents; run the same command again"},
                                    FlashCmd::stopped}),
    [](const auto& info) { return std::string(info.param.name); });

// The controller firmware's flash: a firmware image keeps what follows it in its erase sector.
TEST_F(FlashBoardTest, FirmwareImageKeepsWhatFollowsIt) {
    FlashCmd commands = FlashCmd::fx3_command_set();
    std::vector<unsigned char> expected = counting_bytes(2 * 65536, 4);
    flash_memory(commands).load(0, expected);
    // The image is padded to 1024 bytes, so it replaces four sectors. The other 252 sectors of
    // erase sector 0 hold data and have to be written back, and erase sector 1 must not be touched
    // at all.
    const std::vector<unsigned char> image = counting_bytes(1000, 6);
    std::copy(image.begin(), image.end(), expected.begin());
    // The 24 bytes after the image are padding and belong to its last sector, so the old data
    // there is lost and reads as zero.
    std::fill(expected.begin() + 1000, expected.begin() + 1024, 0x00);
    int errors = 0;

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 0, 2 * 65536), expected);
}

// The controller firmware's set: sector 700 lies in erase sector 2, whose
// first sector is 512, so the record lands at byte 48,128 of the erase sector.
TEST_F(FlashBoardTest, SerialRecordInTheControllerSet) {
    FlashCmd commands = FlashCmd::fx3_command_set();
    const std::vector<unsigned char> before = counting_bytes(3 * 65536, 5);
    flash_memory(commands).load(65536, before);
    const std::vector<unsigned char> record = {0xFE, 0xDC, 0xBA, 0x98};
    std::vector<unsigned char> expected = before;
    // 700 less 512 is 188 sectors of 256 bytes, which gives 48128. The further 65536 are there
    // because the loaded data begins one erase sector earlier, at erase sector 1.
    std::copy(record.begin(), record.end(), expected.begin() + 65536 + 48128);
    int errors = 0;

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 700, record), 0);

    const std::vector<std::string> sent = requests();
    // Two readings of 256 sectors, the erase and its status, and three requests for each of the
    // 256 sectors: 1282 in all. The exact size has to hold before the positions below are used.
    ASSERT_EQ(sent.size(), 2u * 256u + 2u + 256u * 3u);
    EXPECT_EQ(sent.front(), flash_test::read_request(commands, 512));
    // Position 256 is where the second reading starts over at the first sector, and 512 is the
    // first request after both readings.
    EXPECT_EQ(sent[256], flash_test::read_request(commands, 512));
    EXPECT_EQ(sent[512], flash_test::erase_request(commands, 2));
    EXPECT_EQ(sent.back(), flash_test::read_request(commands, 767));
    EXPECT_EQ(flash_bytes(commands, 65536, 3 * 65536), expected);
    EXPECT_EQ(errors, 0);
}

struct SerialValueCase {
    const char* name;
    std::vector<unsigned char> record;
    // The overload of flash_serial is chosen by the type of the value, which a plain data field
    // would fix for all cases. A function per case lets each one pass its own type. The lambdas
    // capture nothing, so they convert to this pointer.
    int (*write)(FlashCmd&, libusb_device_handle*, int*);
};

void PrintTo(const SerialValueCase& test_case, std::ostream* out) { *out << test_case.name; }

class SerialValueTest : public SerialRecordTest, public ::testing::WithParamInterface<SerialValueCase> {};

TEST_P(SerialValueTest, WritesMostSignificantByteFirst) {
    std::vector<unsigned char> expected = preload();
    // For the empty record this copies nothing, and the expected contents are then the preloaded
    // ones without a change.
    std::copy(GetParam().record.begin(), GetParam().record.end(), expected.begin() + 65536 + 32768);
    int errors = 0;

    EXPECT_EQ(GetParam().write(commands, handle(), &errors), 0);

    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
    EXPECT_EQ(errors, 0);
}

// A number is stored as two bytes, high byte first: 0xABC becomes 0A BC. Wider values lose
// everything above the low 16 bits, so the 64-bit value ending in 0ABC gives the same bytes, and
// -2 gives FF FE.
INSTANTIATE_TEST_SUITE_P(
    Forms, SerialValueTest,
    ::testing::Values(
        SerialValueCase{"SixteenBits", {0x0A, 0xBC},
                        [](FlashCmd& c, libusb_device_handle* h, int* e) { return c.flash_serial(h, e, 600, std::uint16_t{0xABC}); }},
        SerialValueCase{"WiderValueKeepsLow16Bits", {0x0A, 0xBC},
                        [](FlashCmd& c, libusb_device_handle* h, int* e) {
                            return c.flash_serial(h, e, 600, std::uint64_t{0x1234'5678'0000'0ABC});
                        }},
        SerialValueCase{"IntLiteral", {0x0A, 0xBC},
                        [](FlashCmd& c, libusb_device_handle* h, int* e) { return c.flash_serial(h, e, 600, 0xABC); }},
        SerialValueCase{"NegativeIntKeepsLow16Bits", {0xFF, 0xFE},
                        [](FlashCmd& c, libusb_device_handle* h, int* e) { return c.flash_serial(h, e, 600, -2); }},
        SerialValueCase{"EmptyRecordRewritesTheOldContents", {},
                        [](FlashCmd& c, libusb_device_handle* h, int* e) {
                            return c.flash_serial(h, e, 600, std::vector<unsigned char>{});
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadableCase {
    const char* name;
    FaultRule fault;
    // The line for the read itself. A second line, the same in both cases, then says that the
    // record was not written.
    std::string read_error;
};

void PrintTo(const UnreadableCase& test_case, std::ostream* out) { *out << test_case.name; }

class SerialUnreadableTest : public SerialRecordTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Bytes that could not be read must not be written back over the data that
// shares the erase sector: nothing is erased or written.
TEST_P(SerialUnreadableTest, StopsBeforeErasing) {
    const std::vector<unsigned char> before = preload();
    board().add_fault(GetParam().fault);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);

    // Any result other than 0 will do here; unlike an image run, the serial writer also counts the
    // failure as an error.
    EXPECT_NE(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)), 0);

    std::vector<std::string> reads = reads_of_erase_sector(commands);
    // The faulty sector 595 is the fourth one read after 592, 593 and 594, and the first failure
    // ends the reading. Neither the rest of the block nor the second reading is asked for.
    reads.resize(4);
    std::vector<std::string> sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    sent.back() = reads.back();  // the failed read's result differs
    EXPECT_EQ(sent, reads);
    EXPECT_THAT(capture.lines(),
                ElementsAre(GetParam().read_error, "[HAL][ERROR] Unable to read erase sector 37 : serial record not written "));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), before);
}

// A refused read and one that delivers 4000 of 4096 bytes must have the same outcome. If the short
// one were accepted, 96 bytes that never arrived would be written back as data.
INSTANTIATE_TEST_SUITE_P(
    Faults, SerialUnreadableTest,
    ::testing::Values(UnreadableCase{"Stall", FaultRule{.request = 0xC6, .index = 595, .kind = FaultKind::stall},
                                     "[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE "},
                      UnreadableCase{"ShortRead",
                                     FaultRule{.request = 0xC6, .index = 595, .kind = FaultKind::short_length,
                                               .short_length = 4000},
                                     "[HAL][ERROR] Error read : sector 595 gave 4000 bytes "}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged answer while the erase sector is read would be written back as if it were
// the data and then verify: the two readings disagree, and nothing is erased.
TEST_F(SerialRecordTest, DamagedReadingStopsBeforeErasing) {
    const std::vector<unsigned char> before = preload();
    board().add_fault(FaultRule{.request = 0xC6, .index = 595, .kind = FaultKind::corrupt, .corrupt_offset = 7});
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);

    EXPECT_NE(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)), 0);

    // Both readings run to their end, 32 requests, before the disagreement is reported. The
    // damaged answer had the right length, so no single read could look wrong.
    std::vector<std::string> reads = flash_test::kept_reads(commands, 592, 608);
    EXPECT_THAT(requests(), ElementsAreArray(reads));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][ERROR] Erase sector 37 read twice gave different data: serial record not written "));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), before);
}

struct RecordFitCase {
    const char* name;
    long sector;
    // May exceed one sector. The limit is the end of the erase sector, since that is the unit that
    // is read, erased and written back.
    std::size_t record_size;
    bool fits;
};

void PrintTo(const RecordFitCase& test_case, std::ostream* out) { *out << test_case.name; }

class SerialFitTest : public SerialRecordTest, public ::testing::WithParamInterface<RecordFitCase> {};

TEST_P(SerialFitTest, RecordMustEndInsideItsEraseSector) {
    std::vector<unsigned char> expected = preload();
    const std::vector<unsigned char> record = counting_bytes(GetParam().record_size, 9);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);

    const int result = commands.flash_serial(handle(), &errors, GetParam().sector, record);

    if (GetParam().fits) {
        // The preloaded data begins at sector 576, the first of erase sector 36, so sector 607
        // lies 31 sectors into it and sector 592 lies 16 sectors into it.
        std::copy(record.begin(), record.end(), expected.begin() + (GetParam().sector - 576) * 4096);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(errors, 0);
        EXPECT_THAT(capture.lines(), IsEmpty());
    } else {
        EXPECT_NE(result, 0);
        EXPECT_EQ(errors, 1);
        // The fit is checked before the first read, so a record that does not fit costs no
        // transfer, leaves the flash as it was and gives a single log line.
        EXPECT_THAT(requests(), IsEmpty());
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), expected);
}

// Sector 607 is the last of its block, so 4096 bytes just fit and 4097 would spill into erase
// sector 38. From sector 592 the record may fill the whole block. The last two cases lie just
// outside the sector range at either end.
INSTANTIATE_TEST_SUITE_P(Records, SerialFitTest,
                         ::testing::Values(RecordFitCase{"LastSectorWhole", 607, 4096, true},
                                           RecordFitCase{"LastSectorOneByteOver", 607, 4097, false},
                                           RecordFitCase{"FirstSectorWholeEraseSector", 592, 65536, true},
                                           RecordFitCase{"NegativeSector", -1, 8, false},
                                           RecordFitCase{"BeyondTheLastSector", 65536, 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialRecordTest, BusyStatusIsPolledUntilReady) {
    preload();
    board().config().busy_polls = 2;
    int errors = 0;

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)), 0);

    // Twice 16 reads, erase and three status polls, then per sector a write, three polls and a read.
    const std::vector<std::string> sent = requests();
    // That is 116 requests. The check has to stop the test when it fails, since the loop below
    // takes iterators at fixed distances into the list.
    ASSERT_EQ(sent.size(), 32u + 4u + 16u * 5u);
    for (int i = 0; i < 16; ++i) {
        // The first 36 entries are the 32 reads, the erase and its three polls. A sector then
        // takes five entries, so sector 592 + i begins at 36 + 5i.
        const auto sector = sent.begin() + 36 + i * 5;
        EXPECT_THAT(std::vector<std::string>(sector, sector + 5),
                    ElementsAre(flash_test::write_request(commands, 592 + i), "c0 c7 0000 0000 1 1",
                                "c0 c7 0000 0000 1 1", "c0 c7 0000 0000 1 1",
                                flash_test::read_request(commands, 592 + i)));
    }
    EXPECT_EQ(errors, 0);
}

TEST_F(SerialRecordTest, WriteFailureIsAWarningAndStatusFailureAnError) {
    preload();
    board().add_fault(FaultRule{.request = 0xC5, .index = 600, .kind = FaultKind::stall});
    // Counts the incoming status requests only: the first follows the erase, the second follows
    // the write of sector 592. The failure therefore hits another sector than the refused write
    // does.
    board().add_fault(FaultRule{.request = 0xC7, .direction = Direction::in, .nth = 2, .kind = FaultKind::io_error});
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)), 0);

    // The failed status request after sector 592's write ends that wait.
    EXPECT_EQ(requests().size(), 32u + 2u + 16u * 3u);
    // The lines come in sector order, so the status failure at 592 is ahead of the write failure
    // at 600. The bad sector reported is 600; sector 592 was written and reads back correctly in
    // spite of its failed status.
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Error reading status : LIBUSB_ERROR_IO ",
                                             "[HAL][WARNING] Error writing : LIBUSB_ERROR_PIPE ",
                                             "[HAL][WARNING] Bad flash "));
    // Neither failure counts by itself. The one error is the read-back of sector 600 that did not
    // match.
    EXPECT_EQ(errors, 1);
    // The block was erased before the refused write, so sector 600 is blank: it holds neither the
    // record nor its old contents.
    EXPECT_EQ(flash_bytes(commands, kRecordAddress, 4096), erased(4096));
}

class SerialRecordTimedTest : public flash_test::TimedFlashBoardTest {};

// The record's writes are awaited as every writer awaits a write: polled back
// to back, each 6.4 ms write of a real chip would cost some forty requests. The
// first write of a run, with no busy time known yet, finds the chip's time out.
TEST_F(SerialRecordTimedTest, EachWriteIsAwaitedWithAFewStatusRequests) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    // From here the erase and the writes take time on the virtual chip, so the number of status
    // requests depends on how the waits are paced.
    time_flash(virtual_board::FlashTiming::typical);
    std::vector<unsigned char> expected = counting_bytes(65536, 3);
    flash_memory(commands).load(592 * 4096, expected);
    const std::vector<unsigned char> record(8, 0x11);
    std::copy(record.begin(), record.end(), expected.begin() + 32768);
    int errors = 0;

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, record), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 592 * 4096, 65536), expected);
    const StatusPolls polls = status_polls(commands);
    // One entry per written sector. All 16 are written because the loaded data leaves none of them
    // blank. The check also guards the call to front below.
    ASSERT_EQ(polls.after_write.size(), 16u);
    EXPECT_LE(polls.after_write.front(), 12) << ::testing::PrintToString(polls.after_write);
    // From the second write on, the time a write takes is known from the one before, so a wait may
    // use at most 3 requests. It needs at least 1, as the write may not be assumed to be finished.
    // The first wait is allowed 12.
    for (std::size_t i = 1; i < polls.after_write.size(); ++i) {
        EXPECT_GE(polls.after_write[i], 1);
        EXPECT_LE(polls.after_write[i], 3) << ::testing::PrintToString(polls.after_write);
    }
}

// Twice the 16 reads of erase sector 37, its erase and status, then per sector
// write, status and read-back.
std::vector<std::string> serial_run(const FlashCmd& commands) {
    std::vector<std::string> run;
    for (int pass = 0; pass < 2; ++pass) {
        for (int sector = 592; sector < 608; ++sector) {
            run.push_back(flash_test::read_request(commands, sector));
        }
    }
    // The image run covers the block to its end and so brings no kept reads with it; the two
    // readings come from the loop above. The list has 82 entries.
    const std::vector<std::string> rewrite = image_run(commands, 592, 16);
    run.insert(run.end(), rewrite.begin(), rewrite.end());
    return run;
}

class SerialLinkLossTest : public LinkLossTest {
protected:
    // A member, so the expected run and the call use the same command set.
    FlashCmd commands = FlashCmd::fpga_command_set();
};

// Once the board is lost nothing more is sent: the serial writer ends with one
// line that tells whether the erase sector was touched.
TEST_P(SerialLinkLossTest, EndsTheWriteWithOneLine) {
    const std::vector<unsigned char> before = counting_bytes(3 * 65536, 3);
    flash_memory(commands).load(36 * 65536, before);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)),
              FlashCmd::board_lost);

    EXPECT_THAT(requests(), ElementsAreArray(run_until_lost(serial_run(commands), GetParam().lost_at, lost_result())));
    EXPECT_THAT(capture.lines(), ElementsAre(GetParam().line));
    // The serial writer counts a lost board as an error, whereas an image run leaves its counter
    // at 0 in the same situation.
    EXPECT_EQ(errors, 1);
    // Transfers 1 to 32 are the two readings, and the 33rd is the erase. Up to there the flash
    // must be unchanged; after that its contents depend on how far the run came and are not
    // compared.
    if (GetParam().lost_at <= 32) {
        EXPECT_EQ(flash_bytes(commands, 36 * 65536, 3 * 65536), before);
    }
}

// Sector 592 has its write, status and read-back at 35 to 37, so losing transfer 38 is the write
// of 593 with 1 sector done. The record's sector comes after 8 others: 34 + 8 * 3 + 2 is 60, its
// status. The last read-back is 34 + 16 * 3, or 82, and 15 sectors are done there. Positions 4 and
// 20 fall into the first and second reading, where the message says that the flash is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Transfers, SerialLinkLossTest,
    ::testing::Values(
        LossCase{"FirstReading", 4, Loss::unplugged,
                 "[HAL][ERROR] Serial record not written, the flash is unchanged: " + kUnplugged},
        LossCase{"SecondReadingNeverAnswered", 20, Loss::no_answer,
                 "[HAL][ERROR] Serial record not written, the flash is unchanged: the board stopped answering"},
        LossCase{"BoardLeavingBeforeAnyStatusEndsTheRun", 35, Loss::unplugged,
                 "[HAL][ERROR] Serial record writing stopped at sector 592, 0 of 16 sectors written: " + kUnplugged},
        LossCase{"Erase", 33, Loss::unplugged,
                 "[HAL][ERROR] Serial record writing stopped at sector 592, 0 of 16 sectors written: " + kUnplugged},
        LossCase{"BoardLeavingAfterAReadyStatusEndsTheRun", 38, Loss::unplugged,
                 "[HAL][ERROR] Serial record writing stopped at sector 593, 1 of 16 sectors written: " + kUnplugged},
        LossCase{"StatusOfTheRecordSectorNeverAnswered", 34 + 8 * 3 + 2, Loss::no_answer,
                 "[HAL][ERROR] Serial record writing stopped at sector 600, 8 of 16 sectors written: the board "
                 "stopped answering"},
        LossCase{"LastReadBack", 34 + 16 * 3, Loss::unplugged,
                 "[HAL][ERROR] Serial record writing stopped at sector 607, 15 of 16 sectors written: " + kUnplugged}),
    [](const auto& info) { return std::string(info.param.name); });

// Lost at the erase, the record has written nothing, however many sectors at
// the start of its erase sector read blank and would have needed no write.
TEST_F(SerialRecordTest, BoardLostAtTheEraseHasWrittenNoSector) {
    // Data starts at sector 596, so 592 to 595 read blank and would be skipped when writing. If
    // skipped sectors were counted ahead of the erase, the message would start at 4 instead of 0.
    flash_memory(commands).load(596 * 4096, counting_bytes(12 * 4096, 3));
    // Exactly the two readings go through, which makes the erase the first transfer to fail, the
    // 33rd of the 33 sent.
    board().set_gone_after(32);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_serial(handle(), &errors, 600, std::vector<unsigned char>(8, 0x11)),
              FlashCmd::board_lost);

    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Serial record writing stopped at sector 592, 0 of 16 "
                                             "sectors written: " + kUnplugged));
    EXPECT_EQ(requests().size(), 33u);
    EXPECT_EQ(errors, 1);
}

// Verifying reads a sector once and sends nothing else, so this list is the entire expected
// exchange.
std::vector<std::string> read_run(const FlashCmd& commands, int first_sector, int count) {
    std::vector<std::string> lines;
    for (int sector = first_sector; sector < first_sector + count; ++sector) {
        lines.push_back(flash_test::read_request(commands, sector));
    }
    return lines;
}

// The flash holds the image, padded as it was written, in both command sets.
class VerifyTest : public FlashBoardTest, public ::testing::WithParamInterface<FlashCmd (*)()> {
protected:
    // These members depend on one another in the order they are declared: the sector size comes
    // from the command set, and the image length from the sector size. Reordering them would use a
    // value before it is set.
    FlashCmd commands = GetParam()();
    const std::size_t sector = static_cast<std::size_t>(commands.sector_size);
    // Ten bytes short of 17 sectors, so the last sector ends in zero padding that has to be
    // compared as well: 4342 bytes in the controller set and 69622 in the FPGA set.
    const std::vector<unsigned char> image = counting_bytes(17 * sector - 10);
    void SetUp() override { flash_memory(commands).load(0, padded(image, 17 * sector)); }
};

TEST_P(VerifyTest, FlashHoldingTheImageIsReadOnly) {
    HeardProgress heard;
    std::vector<long> differing;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    // Differences come back in the vector and not in the result, so 0 means that the reading ran
    // to its end.
    EXPECT_EQ(commands.verify(handle(), image, 0, differing, &heard.observer), 0);

    EXPECT_THAT(differing, IsEmpty());
    EXPECT_THAT(requests(), ElementsAreArray(read_run(commands, 0, 17)));
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to verify " + std::to_string(17 * sector) + " "));
    EXPECT_EQ(heard.bytes, every_sector_of(sector, 17));
}

// One changed byte, a byte of the zero padding, and a sector that cannot be
// read: each named, and the reading goes on to the end.
TEST_P(VerifyTest, NamesEverySectorThatDiffers) {
    // Flipping one bit of the byte the image has there guarantees a difference, whatever that byte
    // is.
    const std::vector<unsigned char> changed = {static_cast<unsigned char>(image[2 * sector + 7] ^ 0x01)};
    const std::vector<unsigned char> erased_byte = {0xFF};
    flash_memory(commands).load(static_cast<std::uint32_t>(2 * sector + 7), changed);
    // The last byte of the last sector is padding, zero as written. Setting it to 0xFF shows that
    // the comparison does not stop where the image ends.
    flash_memory(commands).load(static_cast<std::uint32_t>(17 * sector - 1), erased_byte);
    board().add_fault(FaultRule{.request = commands.read_request, .index = 9, .kind = FaultKind::stall});
    std::vector<long> differing;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.verify(handle(), image, 0, differing), 0);

    // The sector numbers are in ascending order. Sector 9 is listed because it could not be read,
    // so nothing showed that it holds the image.
    EXPECT_THAT(differing, ElementsAre(2, 9, 16));
    EXPECT_EQ(requests().size(), 17u);
    // Only the failed read is logged. Sectors 2 and 16 appear in the vector alone, so it is up to
    // the caller to report them.
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to verify " + std::to_string(17 * sector) + " ",
                                             "[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE "));
}

// The names go by position in the list, so the order of the two factories and the condition in the
// generator have to be changed together.
INSTANTIATE_TEST_SUITE_P(CommandSets, VerifyTest,
                         ::testing::Values(&FlashCmd::fx3_command_set, &FlashCmd::fpga_command_set),
                         [](const auto& info) { return info.index == 0 ? "Firmware" : "Fpga"; });

class VerifyLinkLossTest : public LinkLossTest {};

TEST_P(VerifyLinkLossTest, EndsTheReadingWithOneLine) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    std::vector<long> differing;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.verify(handle(), counting_bytes(17 * 4096), 0, differing), FlashCmd::board_lost);

    // With one transfer per sector, losing transfer 9 means sector 8, after 8 sectors read.
    EXPECT_THAT(requests(), ElementsAreArray(run_until_lost(read_run(commands, 0, 17), GetParam().lost_at, lost_result())));
    EXPECT_THAT(capture.lines(), ElementsAre(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, VerifyLinkLossTest,
    ::testing::Values(LossCase{"First", 1, Loss::unplugged,
                               "[HAL][ERROR] Verifying stopped at sector 0, 0 of 17 sectors read: " + kUnplugged},
                      LossCase{"Middle", 9, Loss::unplugged,
                               "[HAL][ERROR] Verifying stopped at sector 8, 8 of 17 sectors read: " + kUnplugged},
                      LossCase{"LastNeverAnswered", 17, Loss::no_answer,
                               "[HAL][ERROR] Verifying stopped at sector 16, 16 of 17 sectors read: the board stopped "
                               "answering"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashBoardTest, VerifyOfAnImageRunningPastTheLastSectorSendsNothing) {
    FlashCmd commands;
    std::vector<long> differing;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    // The 512 bytes need two sectors, 65535 and 65536, and the second does not exist. The size
    // line still comes first, because the size is logged before the range is checked.
    EXPECT_EQ(commands.verify(handle(), counting_bytes(512), 65535, differing), -1);

    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to verify 512 ",
                                             "[HAL][ERROR] Image does not fit in the flash: it would run past sector "
                                             "65535 "));
}

// A signal that asks to stop lands during the 5th write: the block it is in is
// written and read back whole, and the next one is never erased.
TEST_F(FlashBoardTest, StopRequestFinishesTheEraseBlockAndEndsBeforeTheNext) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    const std::vector<unsigned char> old = counting_bytes(2 * 65536, 5);
    flash_memory(commands).load(0, std::vector<std::uint8_t>(old.begin(), old.end()));
    // The 5th write is that of sector 4, in the middle of the first block. The signal is raised by
    // the virtual board while that transfer runs, so the moment is the same on each run.
    board().add_fault(FaultRule{.request = commands.write_request, .nth = 5, .kind = FaultKind::signal,
                                .signal_number = SIGINT});
    // Twenty sectors spread over two blocks: 16 in the first and 4 in the second, which is the one
    // that must not be started.
    std::vector<unsigned char> image = counting_bytes(20 * 4096);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);
    // A test run as a script's background job starts with it ignored, which the handlers would keep.
    ::signal(SIGINT, SIG_DFL);
    // Must exist before the run starts. With the default action set just above, the signal would
    // otherwise end the test process.
    const usb::StopOnSignals stop_on_signals;

    EXPECT_EQ(commands.flash_offset_sector(handle(), image, 0, -1, &errors), FlashCmd::stopped);

    // The list ends with the read-back of sector 15. Sectors 20 to 31, which would have to be kept
    // in the second block, are not read either: the stop takes effect before that preparation.
    EXPECT_EQ(requests(), image_run(commands, 0, 16));
    EXPECT_EQ(capture.lines().back(),
              "[HAL][ERROR] Flashing stopped by SIGINT after erase block 0, 16 of 20 sectors written: the flash holds "
              "the new image from sector 0 up to sector 15 and its old contents after it; run the same command again");
    // The flash is split exactly at the block boundary, new data before byte 65536 and the old
    // contents from there on, which is what the closing line tells the user.
    EXPECT_EQ(flash_bytes(commands, 0, 65536), std::vector<unsigned char>(image.begin(), image.begin() + 65536));
    EXPECT_EQ(flash_bytes(commands, 65536, 65536), std::vector<unsigned char>(old.begin() + 65536, old.end()));
}

}  // namespace
