// The journal of kept bytes on an emulated board, in process: what a flash
// that lost its board in the kept tail leaves, the Warning of a later run,
// --restore putting the bytes back only where the flash is blank, a journal
// refused before any request, and a journal that cannot be written keeping
// the block from its erase.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_updater/crc32.h"
#include "firmware_updater/dispatch_test_support.h"
#include "firmware_updater/kept_bytes_journal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using virtual_board::FlashId;
using Bytes = std::vector<unsigned char>;

// The two sizes give 16 sectors to an erase block, so block 1 is sectors 16 to 31. The sector
// numbers in the tests below follow from that.
constexpr std::size_t kFpgaSector = 4096;
constexpr std::size_t kBlock = 65536;

// The period of 251 does not divide the sector size, so neighbouring sectors differ: with seed 5,
// sector 0 starts with 5 and sector 1 with 63. Seeds 5 and 9, used for the old contents and the
// image, differ at every offset, so a byte from the wrong source shows up.
Bytes counting_bytes(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + seed) % 251);
    }
    return bytes;
}

// LUMORA_STATE_DIR must be set by the time this is called, as a std::string cannot be made from a
// null pointer. It is read anew on each call, so a test that changes the variable changes the
// answer.
std::string state_folder() { return std::getenv("LUMORA_STATE_DIR"); }

// The number in the name is the first sector of the erase block, not the first one kept: a journal
// that lists sectors 17 to 31 is found under 16.
std::string fpga_journal(long first_sector) {
    return state_folder() + "/kept-2-1-fpga-" + std::to_string(first_sector) + ".journal";
}

// A file that cannot be opened gives no bytes and no error, so a missing journal only shows in the
// check that follows.
Bytes file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Throws when the folder does not exist, so a test that expects no entries also needs the folder
// to be there. The order of the names is unspecified.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A journal of FPGA sectors 17 to 20 of a HOLM board at 2-1, each of a byte of its own.
KeptBytesJournal four_sector_journal() {
    KeptBytesJournal journal{.flash = FlashImage::fpga, .sector_size = 4096, .sectors = {17, 18, 19, 20},
                             .port = "2-1", .board = "HOLM", .written = "2027-01-01T10:00:00Z", .data = {}};
    // The sectors hold 0x30, 0x31, 0x32 and 0x33 throughout, 16384 bytes in all, so a sector
    // written to the wrong place can be told from its contents.
    for (int i = 0; i < 4; ++i) {
        journal.data.insert(journal.data.end(), kFpgaSector, static_cast<unsigned char>(0x30 + i));
    }
    return journal;
}

UpdaterOptions fpga_flash_of(const std::string& path) {
    UpdaterOptions options;
    options.usb_fpga = true;
    options.firmware_path = path;
    return options;
}

UpdaterOptions restore_of(const std::string& path) {
    UpdaterOptions options;
    options.restore = path;
    return options;
}

class KeptBytesTest : public DispatchTest {
protected:
    // Every line of the run, those before the board's included.
    std::vector<std::string> all_lines(UpdaterOptions options, int& status) {
        // Captures only while it is in scope, so it has to be made before the run. The status goes
        // out through the reference because the return value is taken by the lines.
        Lumora::ScopedLogCapture capture(Lumora::LogLevel::Info);
        status = run_from_validation(options);
        return capture.lines();
    }

    std::string write_journal(const std::string& name, const KeptBytesJournal& journal) {
        return write_file(name, encode_journal(journal));
    }
};

// encode_journal and decode_journal share crc32_of, so a round trip would pass with any checksum
// at all. The standard check value of CRC-32 ties the file format to the real one.
TEST(Crc32, IsTheChecksumOfZlib) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_of(reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xCBF43926u);
}

// The image ends at sector 16: sectors 17 to 31 of erase block 1 are kept. The
// board is gone after the write-back of sector 17 and its read-back.
TEST_F(KeptBytesTest, ABoardLostInTheKeptTailLeavesAJournalOfItThatALaterRunNamesAndRestores) {
    // The old contents fill blocks 0 and 1, so everything after the image in block 1 is worth
    // keeping.
    auto& board = bus().add_board();
    const Bytes old = counting_bytes(2 * kBlock, 5);
    board.flash(FlashId::fpga).load(0, old);
    // 16 sectors of block 0 (50 transfers), 15 kept reads twice, erase, status, sector 16 (3), sector 17 (3).
    board.set_gone_after(50 + 30 + 2 + 3 + 3);
    // 65536 + 4096 bytes are 17 sectors, 0 to 16. The last one falls in block 1, whose erase also
    // takes the 15 sectors after it.
    const Bytes image = counting_bytes(kBlock + kFpgaSector, 9);

    const auto outcome = run(fpga_flash_of(write_file("fpga.bit", image)), Lumora::LogLevel::Error);

    // From here on the test reads what the run left on disk; the board is already gone.
    const std::string journal = fpga_journal(16);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("[HAL][ERROR] Flashing stopped at sector 18 while writing back what followed the image, "
                            "17 of 17 sectors written: the board was unplugged or reset",
                            "The bytes kept from before the erase are saved in " + journal +
                                "; once the board answers again, put them back with: lumora_cx3_updater --restore " +
                                journal + " --port 2-1"));
    struct stat status {};
    ASSERT_EQ(::stat(journal.c_str(), &status), 0);
    // Only the owner may read or write the journal.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(state_folder().c_str(), &status), 0);
    const auto decoded = decode_journal(file_bytes(journal));
    ASSERT_TRUE(std::holds_alternative<KeptBytesJournal>(decoded)) << std::get<std::string>(decoded);
    const auto& kept = std::get<KeptBytesJournal>(decoded);
    EXPECT_EQ(kept.flash, FlashImage::fpga);
    EXPECT_EQ(kept.sector_size, 4096);
    // Sector 17 is listed although it was written back before the board was lost: the journal is
    // saved whole before the erase and does not follow the progress of the write-back.
    EXPECT_THAT(kept.sectors, ElementsAre(17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
    EXPECT_EQ(kept.port, "2-1");
    EXPECT_EQ(kept.board, "HOLM");
    // From byte 69632 to the end of the old contents are 61440 bytes, the 15 sectors of 4096.
    EXPECT_TRUE(kept.data == Bytes(old.begin() + 17 * kFpgaSector, old.end()));
    // The raw text is compared as well, since a change made to both the encoder and the decoder
    // would get past decode_journal and still break journals already on disk. The comparison stops
    // before the time, which differs from run to run.
    const Bytes file = file_bytes(journal);
    const std::string text(file.begin(), file.end());
    EXPECT_EQ(text.substr(0, text.find("written ")),
              "lumora_cx3_updater kept bytes journal 1\nflash FPGA\nsector-size 4096\n"
              "sectors 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31\nport 2-1\nboard HOLM\n");

    // The board plugged in again, as the lost run left its flash.
    const Bytes left = board.flash(FlashId::fpga).read(0, 2 * kBlock);
    // The board plugged in next is a new model with a flash of its own, so the contents had to be
    // read before this and are loaded into it below.
    bus().unplug(board);
    auto& again = bus().plug_in({}, "2-1", [&](virtual_board::BoardModel& model) {
        model.flash(FlashId::fpga).load(0, left);
    });
    int run_status = 0;
    // Reading the serial has nothing to do with the journal, which shows that the warning comes
    // from an ordinary run too.
    UpdaterOptions read_serial;
    read_serial.usb_read_serial = true;
    const auto later = all_lines(read_serial, run_status);
    ASSERT_FALSE(later.empty());
    // The warning must be the first line, ahead of anything said about the board, which is why
    // all_lines is used here.
    EXPECT_EQ(later.front(), "A journal of kept bytes was left by an earlier run: " + journal +
                                 " (15 sectors of the FPGA flash of the HOLM board at 2-1, written " + kept.written +
                                 "); put them back with: lumora_cx3_updater --restore " + journal + " --port 2-1");

    // The journal it restores is not one to warn of.
    std::vector<std::string> restored = all_lines(restore_of(journal), run_status);
    EXPECT_EQ(run_status, 0);
    // Guards the index and the erase below. The three lines up to the device speed are about
    // finding the board, and they are dropped so that the rest can be compared exactly.
    ASSERT_GE(restored.size(), 3u);
    EXPECT_EQ(restored[2], "HOLM device speed is 5000 Mbit/s ");
    restored.erase(restored.begin(), restored.begin() + 3);
    std::vector<std::string> expected = {"Restoring 15 sectors of the FPGA flash from " + journal + ", written " +
                                         kept.written};
    // Starts at 18 because sector 17 was written back before the board was lost. That makes 14
    // sectors to write and 1 that holds its bytes already, the counts in the last line.
    for (int sector = 18; sector <= 31; ++sector) {
        expected.push_back("[HAL][INFO] Write sector " + std::to_string(sector) + " ");
    }
    expected.push_back("Restored: 14 sectors written, 1 held their bytes already; " + journal + " removed");
    EXPECT_THAT(restored, ElementsAreArray(expected));
    EXPECT_TRUE(again.flash(FlashId::fpga).read(17 * kFpgaSector, 15 * kFpgaSector) ==
                Bytes(old.begin() + 17 * kFpgaSector, old.end()));
    // A restore that put everything back removes the journal, and nothing else may stay behind in
    // the folder.
    EXPECT_THAT(folder_entries(state_folder()), IsEmpty());
}

// Sector 17 holds its bytes, 18 and 20 are blank, 19 holds something else.
TEST_F(KeptBytesTest, RestoreWritesOnlyWhereTheFlashIsBlankAndNamesWhatHoldsOtherData) {
    auto& board = bus().add_board();
    const KeptBytesJournal journal = four_sector_journal();
    const Bytes other(kFpgaSector, 0x77);
    // Only sectors 17 and 19 are loaded. Sectors 18 and 20 are left as the emulated flash starts,
    // which is blank.
    board.flash(FlashId::fpga).load(17 * kFpgaSector, Bytes(journal.data.begin(), journal.data.begin() + kFpgaSector));
    board.flash(FlashId::fpga).load(19 * kFpgaSector, other);
    const std::string path = write_journal("kept.journal", journal);

    const auto outcome = run(restore_of(path));

    // One sector that could not be restored is enough for a failing status, even though the other
    // three now hold the right bytes.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("Restoring 4 sectors of the FPGA flash from " + path + ", written 2027-01-01T10:00:00Z",
                            "[HAL][INFO] Write sector 18 ", "[HAL][INFO] Write sector 20 ",
                            "Not restored: sector 19 of the FPGA flash holds other data than the journal, left as it is",
                            "3 of 4 sectors hold the journal's bytes; " + path + " is kept"));
    // The journal's data with its third sector, bytes 8192 to 12287, replaced by what sector 19
    // held before: the restore must leave that sector alone.
    Bytes expected = journal.data;
    std::copy(other.begin(), other.end(), expected.begin() + 2 * kFpgaSector);
    EXPECT_TRUE(board.flash(FlashId::fpga).read(17 * kFpgaSector, 4 * kFpgaSector) == expected);
    // The journal stays because it still holds the only copy of sector 19's bytes that the test
    // knows of.
    EXPECT_TRUE(std::filesystem::exists(path));
}

// One case of the table below. `make` is a plain function pointer, so its lambda cannot capture
// and gets the path as an argument. `reason` is only the part of the message after the path.
struct BadJournal {
    const char* name;
    // Makes the file at `path` (or not); the reason the run gives.
    void (*make)(const std::string& path);
    std::string reason;
};

// GoogleTest finds this by its name and argument types and prints the case's name in failure
// messages in place of the struct's raw bytes.
void PrintTo(const BadJournal& bad, std::ostream* out) { *out << bad.name; }

// A free function because the lambdas of the table have no fixture to call write_file on.
void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The change is made before encoding, so the checksum fits the altered contents. Decoding
// therefore gets past it to the field checks, which is where these cases are meant to fail.
void write_journal_with(const std::string& path, void (*change)(KeptBytesJournal&)) {
    KeptBytesJournal journal = four_sector_journal();
    change(journal);
    write_bytes(path, encode_journal(journal));
}

// Several cases depend on the order of the checks, so a reordering in the decoder can change the
// reason given. Sectors 14 to 17, for example, are in range and ascending and fail only because 15
// / 16 is 0 and 16 / 16 is 1.
const BadJournal bad_journals[] = {
    {"Missing", [](const std::string&) {}, "No such file or directory"},
    {"Directory", [](const std::string& path) { std::filesystem::create_directory(path); }, "it is a directory"},
    {"SymbolicLink",
     [](const std::string& path) {
         // The link leads to a good journal, so being a link is the only thing that can be held
         // against it.
         write_bytes(path + ".real", encode_journal(four_sector_journal()));
         std::filesystem::create_symlink(path + ".real", path);
     },
     "it is a symbolic link"},
    {"Empty", [](const std::string& path) { write_bytes(path, {}); }, "the file is empty"},
    {"NotAJournal", [](const std::string& path) { write_bytes(path, Bytes(100, 'x')); },
     "it is not a journal of kept bytes"},
    {"Truncated",
     [](const std::string& path) {
         Bytes bytes = encode_journal(four_sector_journal());
         // Takes off the checksum line and the last 985 bytes of data. The header stays whole, so
         // the file still passes as a journal up to the look for its last line.
         bytes.resize(bytes.size() - 1000);
         write_bytes(path, bytes);
     },
     "it is cut short: the checksum line that ends a whole journal is missing"},
    {"WrongChecksum",
     [](const std::string& path) {
         Bytes bytes = encode_journal(four_sector_journal());
         // The middle of the file lies in the data, well past the short header. One flipped bit
         // there leaves all the text lines readable, so only the checksum can tell.
         bytes[bytes.size() / 2] ^= 0x01;
         write_bytes(path, bytes);
     },
     "its checksum does not match its contents"},
    {"OtherVersion",
     [](const std::string& path) {
         // Has no data and no checksum line either, so the case also shows that the version is
         // looked at before the file is found to be cut short.
         const std::string text = "lumora_cx3_updater kept bytes journal 2\nflash FPGA\n";
         write_bytes(path, Bytes(text.begin(), text.end()));
     },
     "it is a journal of version 2, which this updater does not read"},
    {"FirmwareFlashWithFpgaSectors",
     [](const std::string& path) { write_journal_with(path, [](KeptBytesJournal& j) { j.flash = FlashImage::firmware; }); },
     "it is for the firmware flash, whose sectors are 256 bytes, but its sectors are 4096 bytes"},
    {"SectorOutsideTheFlash",
     [](const std::string& path) {
         // Only the last of the four is out of range. Block 4095 ends with sector 65535, so the
         // list crosses a block boundary too, and the expected reason shows which check comes
         // first.
         write_journal_with(path, [](KeptBytesJournal& j) { j.sectors = {65533, 65534, 65535, 65536}; });
     },
     "sector 65536 is outside the flash (sectors 0 to 65535)"},
    {"SectorsOfTwoBlocks",
     [](const std::string& path) { write_journal_with(path, [](KeptBytesJournal& j) { j.sectors = {14, 15, 16, 17}; }); },
     "its sectors are not all in one erase block"},
    {"SectorsOutOfOrder",
     [](const std::string& path) { write_journal_with(path, [](KeptBytesJournal& j) { j.sectors = {17, 19, 18, 20}; }); },
     "its sectors are not in ascending order"},
    {"DataShort",
     [](const std::string& path) { write_journal_with(path, [](KeptBytesJournal& j) { j.data.resize(3 * 4096); }); },
     "it holds 12288 bytes of data, not the 16384 of its sectors"},
    {"UnknownBoard",
     [](const std::string& path) { write_journal_with(path, [](KeptBytesJournal& j) { j.board = "TAVIK"; }); },
     "it names no supported board: TAVIK"},
};

class RestoreRefusesABadJournal : public KeptBytesTest, public ::testing::WithParamInterface<BadJournal> {};

// A board is present and would answer, so the empty transcript shows that the run gave up by
// itself before sending it anything.
TEST_P(RestoreRefusesABadJournal, BeforeAnyRequest) {
    auto& board = bus().add_board();
    // Only the path is made up here, as the case itself decides what is put there; for "Missing"
    // nothing may exist.
    const std::string path = (folder() / "kept.journal").string();
    GetParam().make(path);

    int status = 0;
    const auto lines = all_lines(restore_of(path), status);

    EXPECT_EQ(status, 1);
    // Exactly one line: nothing about a board may come before the refusal or after it.
    EXPECT_THAT(lines, ElementsAre("Cannot restore " + path + ": " + GetParam().reason));
    EXPECT_TRUE(board.transcript().empty());
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Files, RestoreRefusesABadJournal, ::testing::ValuesIn(bad_journals),
                         [](const auto& info) { return std::string(info.param.name); });

// Found once the board is: still before any flash request. (The flash
// programmer, which a board being recovered runs, would take it.)
TEST_F(KeptBytesTest, RestoreRefusesTheJournalOfAnotherKindOfBoard) {
    // The journal itself is good and its port is the one this board is at, so the name of the
    // board is the only mismatch.
    auto& board = bus().add_board({.name = "GALEN"});
    const std::string path = write_journal("kept.journal", four_sector_journal());
    const auto outcome = run(restore_of(path), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("Cannot restore " + path + ": it was written for a HOLM board, and the board at 2-1 is a "
                            "GALEN"));
    EXPECT_TRUE(board.transcript().empty());
}

// A board whose firmware flash was cut runs the flash programmer once recovered.
TEST_F(KeptBytesTest, TheFlashProgrammerTakesTheJournalOfAnyBoard) {
    // The journal names HOLM, just as in the test above, but here the different name must not stop
    // the restore.
    auto& board = bus().add_board({.name = "CYFLASH"});
    const KeptBytesJournal journal = four_sector_journal();
    const std::string path = write_journal("kept.journal", journal);
    const auto outcome = run(restore_of(path), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 0);
    // The run logs errors only, so no lines means that nothing went wrong.
    EXPECT_THAT(outcome.lines, IsEmpty());
    // No sector was loaded beforehand, so all four were blank and all four are written; with
    // nothing left to restore, the journal goes.
    EXPECT_TRUE(board.flash(FlashId::fpga).read(17 * kFpgaSector, 4 * kFpgaSector) == journal.data);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The state folder cannot be made (its parent is a file): the block with a tail is not erased.
TEST_F(KeptBytesTest, AJournalThatCannotBeWrittenKeepsTheBlockFromItsErase) {
    auto& board = bus().add_board();
    const Bytes old = counting_bytes(2 * kBlock, 5);
    board.flash(FlashId::fpga).load(0, old);
    // With a regular file as its parent, making the folder fails for the root user too, which
    // taking away permissions would not ensure.
    const std::string not_a_folder = write_file("file", {1});
    ::setenv("LUMORA_STATE_DIR", (not_a_folder + "/state").c_str(), 1);
    const Bytes image = counting_bytes(kBlock + kFpgaSector, 9);

    const auto outcome = run(fpga_flash_of(write_file("fpga.bit", image)), Lumora::LogLevel::Error);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("[HAL][ERROR] Erase sector 1 not erased, the flash from sector 16 on is unchanged: what "
                            "follows the image there could not be saved first: cannot make the journal folder " +
                                not_a_folder + "/state: Not a directory",
                            "Error while flashing "));
    // Block 0 is covered whole by the image and has nothing to keep, so it is written as usual.
    // Block 1 keeps all its old bytes, and the image's last sector, 16, is not written.
    Bytes expected = image;
    expected.resize(kBlock);
    expected.insert(expected.end(), old.begin() + kBlock, old.end());
    EXPECT_TRUE(board.flash(FlashId::fpga).read(0, 2 * kBlock) == expected);
}

// The journal of an earlier run may hold all that is left of those bytes: it is
// never written over, and the block is not erased.
TEST_F(KeptBytesTest, AJournalLeftOfTheBlockKeepsItFromItsErase) {
    auto& board = bus().add_board();
    const Bytes old = counting_bytes(2 * kBlock, 5);
    board.flash(FlashId::fpga).load(0, old);
    // The name that the run would choose for block 1, so the two collide.
    const std::string journal = fpga_journal(16);
    // Its contents differ from what this run would save, so writing over it would show in the
    // comparison at the end.
    const Bytes earlier = encode_journal(four_sector_journal());
    std::ofstream(journal, std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()),
                                                   static_cast<std::streamsize>(earlier.size()));
    const Bytes image = counting_bytes(kBlock + kFpgaSector, 9);

    const auto outcome = run(fpga_flash_of(write_file("fpga.bit", image)), Lumora::LogLevel::Error);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("[HAL][ERROR] Erase sector 1 not erased, the flash from sector 16 on is unchanged: what "
                            "follows the image there could not be saved first: the journal " + journal +
                                " of an earlier run is there: put its bytes back first with: lumora_cx3_updater "
                                "--restore " + journal + " --port 2-1",
                            "Error while flashing "));
    // Sector 16 is included: not even the image's own part of the block may be touched while the
    // older journal is there.
    EXPECT_TRUE(board.flash(FlashId::fpga).read(kBlock, kBlock) == Bytes(old.begin() + kBlock, old.end()));
    EXPECT_TRUE(file_bytes(journal) == earlier);
}

// What follows the image is blank, or there is nothing after it in its block: nothing to journal.
TEST_F(KeptBytesTest, NoJournalWithoutBytesToKeep) {
    auto& board = bus().add_board();
    // Only block 0 is loaded, so the rest of block 1 is blank when the longer image ends in it.
    board.flash(FlashId::fpga).load(0, counting_bytes(kBlock, 5));
    // The longer image ends at sector 16 with blank sectors after it. The shorter one ends exactly
    // at the block boundary, so no erased block reaches past it, although sector 16 still holds
    // bytes from the first pass.
    for (const std::size_t size : {kBlock + kFpgaSector, kBlock}) {
        const auto outcome = run(fpga_flash_of(write_file("fpga.bit", counting_bytes(size, 9))));
        EXPECT_EQ(outcome.status, 0);
    }
    // Checked after both runs, so it covers a journal that was written without need and then left
    // behind, but not one that was removed again.
    EXPECT_THAT(folder_entries(state_folder()), IsEmpty());
}

}  // namespace
