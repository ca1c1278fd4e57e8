// Flashing only the erase blocks that differ from the image, against the
// virtual board: the requests in order, the block counts, the lines and the
// flash contents.

#include "boards/utils/flash_cmd.h"

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boards/utils/flash_test_support.h"
#include "log/log_capture.h"
#include "usb/stop_request.h"

namespace {

using flash_test::counting_bytes;
using flash_test::FlashBoardTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::FaultKind;
using virtual_board::FaultRule;

using Bytes = std::vector<unsigned char>;

const FlashCmd fpga = FlashCmd::fpga_command_set();
constexpr std::size_t kSector = 4096;
constexpr std::size_t kBlock = 65536;
// The flash the cases look at: three erase blocks, sectors 0 to 47.
constexpr std::size_t kFlashBytes = 3 * kBlock;

Bytes erased_bytes(std::size_t size) { return Bytes(size, 0xFF); }

Bytes sectors(std::size_t count, unsigned seed) { return counting_bytes(count * kSector, seed); }

// The parts one after the other: flash contents, or requests in order.
template <typename Item>
std::vector<Item> joined(std::vector<std::vector<Item>> parts) {
    std::vector<Item> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// `flash` with sector `sector` replaced by other bytes.
Bytes with_sector_changed(Bytes flash, std::size_t sector) {
    flash[sector * kSector + 100] ^= 0x5A;
    return flash;
}

using Requests = std::vector<std::string>;

Requests reads(int first, int end) {
    Requests lines;
    for (int sector = first; sector < end; ++sector) {
        lines.push_back(flash_test::read_request(fpga, sector));
    }
    return lines;
}

Requests erase(int block) { return {flash_test::erase_request(fpga, block), flash_test::status_request(fpga)}; }

// Each sector written, awaited and read back.
Requests writes(int first, int end) {
    Requests lines;
    for (int sector = first; sector < end; ++sector) {
        lines.insert(lines.end(), {flash_test::write_request(fpga, sector), flash_test::status_request(fpga),
                                   flash_test::read_request(fpga, sector)});
    }
    return lines;
}

// The bytes of a case are made when it runs: every process registers all the cases and
// runs one, and copying their bytes through the registration cost each process more
// page faults than its run.
struct ChangedBlocksCase {
    const char* name;
    Bytes (*flash)();  // the first three blocks before the run
    Bytes (*image)();  // a whole number of sectors, written from sector 0
    Requests requests;
    unsigned long changed;
    unsigned long blocks;
    unsigned long unerased;  // of the changed blocks
};

void PrintTo(const ChangedBlocksCase& test_case, std::ostream* out) { *out << test_case.name; }

// 35 sectors: two whole blocks and three sectors of the third, whose other 13
// sectors hold something else that stays.
Bytes image() { return sectors(35, 1); }
Bytes held() { return joined<unsigned char>({image(), sectors(13, 7)}); }

// `flash` with sector `sector` erased.
Bytes with_sector_erased(Bytes flash, std::size_t sector) {
    std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(sector * kSector), kSector, 0xFF);
    return flash;
}

// Block 0 data, block 1 all 0xFF, block 2 eight 0xFF sectors then eight of data.
Bytes half_erased() { return joined<unsigned char>({sectors(16, 2), erased_bytes(kBlock), erased_bytes(8 * kSector), sectors(8, 3)}); }

const ChangedBlocksCase kChangedBlocksCases[] = {
    {"FlashHoldsTheImage", held, image, reads(0, 35), 0, 3, 0},
    // Block 1 is read up to its changed sector 20, then rewritten whole; the others only read.
    {"OnlySectorToChangeHoldsOldData", [] { return with_sector_changed(held(), 20); }, image,
     joined<std::string>({reads(0, 16), reads(16, 21), erase(1), writes(16, 32), reads(32, 35)}), 1, 3, 0},
    // Block 1's only sector to change reads blank: it alone is written, without an erase.
    {"OnlySectorToChangeIsBlank", [] { return with_sector_erased(held(), 20); }, image,
     joined<std::string>({reads(0, 16), reads(16, 32), writes(20, 21), reads(32, 35)}), 1, 3, 1},
    // Sector 17 of block 1 reads blank, sector 20 old: the block is erased once sector 20 is read.
    {"OneSectorBlankAndOneOld", [] { return with_sector_changed(with_sector_erased(held(), 17), 20); }, image,
     joined<std::string>({reads(0, 16), reads(16, 21), erase(1), writes(16, 32), reads(32, 35)}), 1, 3, 0},
    // On an erased flash no block is erased: the all-0xFF block already holds
    // the image, and in the others only the sectors with data are written.
    {"HalfErasedImageOnAnErasedFlash", [] { return erased_bytes(kFlashBytes); }, half_erased,
     joined<std::string>({reads(0, 16), writes(0, 16), reads(16, 32), reads(32, 48), writes(40, 48)}), 2, 3, 2},
    // The image ends inside a blank block: what follows it there is neither read nor touched.
    {"ImageEndingInsideABlankBlock",
     [] { return joined<unsigned char>({erased_bytes(35 * kSector), sectors(13, 7)}); }, image,
     joined<std::string>({reads(0, 16), writes(0, 16), reads(16, 32), writes(16, 32), reads(32, 35), writes(32, 35)}),
     3, 3, 3},
    // The block the image ends in holds old data: what follows the image there
    // is read twice before its erase and written back after the image.
    {"ImageEndingInsideAnOldBlock", [] { return with_sector_changed(held(), 33); }, image,
     joined<std::string>({reads(0, 32), reads(32, 34), reads(35, 48), reads(35, 48), erase(2), writes(32, 48)}), 1, 3,
     0},
};

class ChangedBlocksTest : public FlashBoardTest, public ::testing::WithParamInterface<ChangedBlocksCase> {};

TEST_P(ChangedBlocksTest, RewritesOnlyTheBlocksThatDiffer) {
    FlashCmd commands = fpga;
    const ChangedBlocksCase& test_case = GetParam();
    const Bytes flash = test_case.flash();
    const Bytes image = test_case.image();
    flash_memory(commands).load(0, flash);
    Bytes expected = flash;
    std::copy(image.begin(), image.end(), expected.begin());
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image, 0, &errors, blocks), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_THAT(requests(), ElementsAreArray(test_case.requests));
    EXPECT_EQ(blocks.changed, test_case.changed);
    EXPECT_EQ(blocks.blocks, test_case.blocks);
    EXPECT_EQ(blocks.unerased, test_case.unerased);
    // A line for each sector written, none for a sector left as it was.
    std::vector<std::string> lines = {"[HAL][INFO] Size to flash " + std::to_string(image.size()) + " "};
    for (const auto& entry : board().transcript()) {
        if (entry.setup.request == fpga.write_request) {
            lines.push_back("[HAL][INFO] Write sector " + std::to_string(entry.setup.index) + " ");
        }
    }
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
    EXPECT_EQ(flash_bytes(commands, 0, kFlashBytes), expected);
}

INSTANTIATE_TEST_SUITE_P(Flashes, ChangedBlocksTest, ::testing::ValuesIn(kChangedBlocksCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The image is padded with zeros to whole sectors as a plain flash pads it,
// and the observer hears the whole range, a held block at its end.
TEST_F(FlashBoardTest, PaddedImageAndProgressOverTheWholeRange) {
    FlashCmd commands = fpga;
    const Bytes image = counting_bytes(2 * kBlock - 10, 4);
    Bytes written = image;
    written.resize(2 * kBlock, 0x00);
    flash_memory(commands).load(0, with_sector_changed(written, 3));
    std::vector<std::uint64_t> heard;
    const Lumora::ProgressObserver observer{[&heard](std::uint64_t done) { heard.push_back(done); }, {}};
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image, 0, &errors, blocks, &observer), 0);

    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Size to flash 131072 "));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t sector = 1; sector <= 16; ++sector) {
        expected.push_back(sector * kSector);
    }
    expected.push_back(2 * kBlock);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(blocks.changed, 1u);
    EXPECT_EQ(flash_bytes(commands, 0, 2 * kBlock), written);
}

// An erased sector that does not read back erased is bad like any other.
TEST_F(FlashBoardTest, SectorLeftErasedIsStillCheckedAfterTheErase) {
    FlashCmd commands = fpga;
    const Bytes image = joined<unsigned char>({sectors(1, 5), erased_bytes(15 * kSector)});
    flash_memory(commands).load(0, sectors(1, 6));
    board().add_fault(FaultRule{.request = fpga.read_request, .index = 9, .kind = FaultKind::corrupt});
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image, 0, &errors, blocks), 0);

    EXPECT_THAT(requests(), ElementsAreArray(joined<std::string>({reads(0, 1), erase(0), writes(0, 1), reads(1, 16)})));
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][WARNING] Bad flash "));
    EXPECT_EQ(errors, 1);
}

// Lost while reading block 1 (its 3rd read): the run ends there, in one line.
TEST_F(FlashBoardTest, BoardLostWhileComparingEndsTheRun) {
    FlashCmd commands = fpga;
    flash_memory(commands).load(0, held());
    board().set_gone_after(16 + 2);
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Warning);

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image(), 0, &errors, blocks), FlashCmd::board_lost);

    EXPECT_EQ(requests().size(), 16u + 3u);
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Flashing stopped at sector 16 while comparing the flash "
                                             "with the image, 16 of 35 sectors done: the board was unplugged or "
                                             "reset"));
    EXPECT_EQ(blocks.changed, 0u);
    EXPECT_EQ(flash_bytes(commands, 0, kFlashBytes), held());
}

// A signal during the reading of block 0: the stop comes before its erase, and
// the flash is left as it was.
TEST_F(FlashBoardTest, StopRequestEndsBetweenBlocks) {
    FlashCmd commands = fpga;
    const Bytes old = with_sector_changed(held(), 2);
    flash_memory(commands).load(0, old);
    board().add_fault(FaultRule{.request = fpga.read_request, .nth = 2, .kind = FaultKind::signal,
                                .signal_number = SIGTERM});
    FlashCmd::ChangedBlocks blocks;
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Error);
    // A test run as a script's background job starts with it ignored, which the handlers would keep.
    ::signal(SIGTERM, SIG_DFL);
    const usb::StopOnSignals stop_on_signals;

    EXPECT_EQ(commands.flash_changed_blocks(handle(), image(), 0, &errors, blocks), FlashCmd::stopped);

    EXPECT_THAT(requests(), ElementsAreArray(reads(0, 3)));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][ERROR] Flashing stopped by SIGTERM before erase block 0, 0 of 35 sectors done: the "
                            "flash holds its old contents; run the same command again"));
    EXPECT_EQ(flash_bytes(commands, 0, kFlashBytes), old);
}

}  // namespace
