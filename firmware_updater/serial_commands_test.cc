/*
 * Runs serial number writes and reads through the dispatcher against virtual boards, and checks
 * the exit status, the exact log lines, the stored bytes and in places the USB transfers. Each
 * test adds a board, whose system identifier picks the storage, may add a fault that hits a chosen
 * request, then calls run with hand-made options. Faults on 0xBA hit the EEPROM write, on 0xBB the
 * EEPROM read and on 0xC6 the flash read. Expected lines often end in a space, because the log
 * puts one after each item unless the line is streamed with noSeparator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "firmware_updater/dispatch_test_support.h"
#include "testing/virtual_board/transcript.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::BoardConfig;
using virtual_board::FaultKind;
using virtual_board::FlashId;
using Bytes = std::vector<unsigned char>;

// Byte 2457600, which lies 32768 bytes into the erase sector below.
constexpr std::uint32_t record_address = 600 * 4096;        // FPGA sector 600
// Spans bytes 2424832 to 2490367, which are the 4096-byte sectors 592 to 607. Writing the record
// in sector 600 therefore involves fifteen neighbours.
constexpr std::uint32_t erase_sector_37 = 37 * 65536;

UpdaterOptions write_serial_options(const std::string& text, const std::string& revision = "revB") {
    UpdaterOptions options;
    options.usb_write_serial = text;
    options.board_revision = revision;
    // The tests fill in the options directly, so the address that goes with the revision is set
    // here: 0x50 for revA, 0x5E for anything else.
    options.eeprom_address = revision == "revA" ? 0x50 : 0x5E;
    return options;
}

// Leaves the board revision at its default; the lines expected from an EEPROM read count on that
// being revB.
UpdaterOptions read_serial_options() {
    UpdaterOptions options;
    options.usb_read_serial = true;
    options.eeprom_address = 0x5E;
    return options;
}

TEST_F(DispatchTest, SerialGoesToTheEepromLeastSignificantByteFirst) {
    auto& board = bus().add_board({.system_id = 0x30});
    const auto outcome = run(write_serial_options("0x4d2"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x30", "Writing serial 00000000000004d2 ",
                                           "Using EEPROM address 0x5e (Tavik revB)", "Done "));
    // Nine bytes are read although eight are written: the ninth, still 0xFF as in an erased
    // EEPROM, shows that the write went no further.
    EXPECT_EQ(board.eeprom().read(0, 9), Bytes({0xd2, 0x04, 0, 0, 0, 0, 0, 0, 0xFF}));
    // Entry 0 is the system identifier request, so the write is entry 1 and the read-back comes
    // last. A further transfer, such as a repeated write, would change the count.
    ASSERT_EQ(board.transcript().size(), 4u);
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[1]),
              "40 ba 005e 0000 8 8 d204000000000000");
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[2]), "c0 bc 005e 0000 1 1 00");
    // Read back: an acknowledged write is not yet a stored serial number.
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[3]),
              "c0 bb 005e 0000 8 8 d204000000000000");
}

TEST_F(DispatchTest, RevisionAUsesItsOwnEepromAddress) {
    auto& board = bus().add_board({.system_id = 0x31, .eeprom_address = 0x50});
    // All sixteen digits are used, in mixed case: the log line keeps them as typed, while the
    // stored bytes start with the last pair, 23, and do not depend on case.
    const auto outcome = run(write_serial_options("abcdefABCDEF0123", "revA"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x31", "Writing serial abcdefABCDEF0123 ",
                                           "Using EEPROM address 0x50 (Tavik revA)", "Done "));
    EXPECT_EQ(board.eeprom().read(0, 8), Bytes({0x23, 0x01, 0xef, 0xcd, 0xab, 0xef, 0xcd, 0xab}));
}

TEST_F(DispatchTest, SerialGoesToTheFlashRecordMostSignificantByteFirst) {
    auto& board = bus().add_board({.system_id = 0x23});
    Bytes bitstream(65536);
    for (std::size_t i = 0; i < bitstream.size(); ++i) {
        // The factor 13 is odd, so the pattern runs through all 256 byte values before it repeats;
        // bytes put back at a wrong place nearby would show.
        bitstream[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    board.flash(FlashId::fpga).load(erase_sector_37, bitstream);

    const auto outcome = run(write_serial_options("0x4d2"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x23", "Writing serial 00000000000004d2 "));
    auto expected = bitstream;
    const Bytes record = {0, 0, 0, 0, 0, 0, 0x04, 0xd2};
    // Only the eight bytes at offset 32768 may differ. The comparison covers the whole erase
    // sector, so a neighbour lost in the erase fails the test.
    std::copy(record.begin(), record.end(), expected.begin() + (record_address - erase_sector_37));
    EXPECT_EQ(board.flash(FlashId::fpga).read(erase_sector_37, 65536), expected);
}

// The flash layer reports a bad sector only as a Warning: what -q shows is the run's own line,
// then where the sector's bytes were journaled before the erase.
TEST_F(DispatchTest, AFailedFlashRecordWriteFailsTheRun) {
    auto& board = bus().add_board({.system_id = 0x23});
    // On an erased flash the record's sector is the only one written back: its read-back is the 33rd read.
    board.add_fault({.request = 0xC6, .nth = 33, .kind = FaultKind::corrupt});
    const auto outcome = run(write_serial_options("12"), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    // The journal's name carries the port, 2-1, and the first sector of the erase sector, 37 * 16
    // = 592, not the record's own 600. LUMORA_STATE_DIR has to be set by now, as a std::string
    // cannot be made from null.
    const std::string journal = std::string(std::getenv("LUMORA_STATE_DIR")) + "/kept-2-1-fpga-592.journal";
    EXPECT_THAT(outcome.lines,
                ElementsAre("Error while writing serial number to flash. ", "Serial number write operation failed. ",
                            "The bytes kept from before the erase are saved in " + journal +
                                "; once the board answers again, put them back with: lumora_cx3_updater --restore " +
                                journal + " --port 2-1"));
}

// The flash layer's own Error line comes first, then the run's.
TEST_F(DispatchTest, AFlashRecordThatCannotBeReadIsNotWritten) {
    auto& board = bus().add_board({.system_id = 0x23});
    const Bytes before(65536, 0x5A);
    board.flash(FlashId::fpga).load(erase_sector_37, before);
    // Sector 595 is a neighbour of the record in the same erase sector, not the record itself. Its
    // bytes could not be put back after an erase, so the write has to be given up before anything
    // is erased, and the content stays 0x5A throughout.
    board.add_fault({.request = 0xC6, .index = 595, .kind = FaultKind::stall});
    const auto outcome = run(write_serial_options("12"), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("[HAL][ERROR] Error read : LIBUSB_ERROR_PIPE ",
                                           "[HAL][ERROR] Unable to read erase sector 37 : serial record not written ",
                                           "Error while writing serial number to flash. ",
                                           "Serial number write operation failed. "));
    EXPECT_EQ(board.flash(FlashId::fpga).read(erase_sector_37, 65536), before);
}

// One byte of the write is stored inverted, while the transfer itself is acknowledged. The text in
// `stored` is the number as the log prints it, most significant digit first, so it runs against
// the direction of the offset.
struct DamagedByteCase {
    const char* name;
    int offset;  // in the 8 bytes as the EEPROM stores them, least significant first
    const char* stored;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. Without it, a failing case would be shown as raw bytes.
void PrintTo(const DamagedByteCase& damaged, std::ostream* out) { *out << damaged.name; }

class SerialStoredWrongInTheEeprom : public DispatchTest, public ::testing::WithParamInterface<DamagedByteCase> {};

// Every one of the 8 bytes read back counts, the first and the last alike.
TEST_P(SerialStoredWrongInTheEeprom, FailsTheRun) {
    auto& board = bus().add_board({.system_id = 0x30});
    // The fault sits on the write, so the EEPROM really holds the wrong byte and the read-back
    // reports it correctly.
    board.add_fault({.request = 0xBA, .kind = FaultKind::corrupt, .corrupt_offset = GetParam().offset});
    const auto outcome = run(write_serial_options("12"), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    // The mismatch is expected just once: with these options the write is not tried again, as each
    // further try would log its own Error line.
    EXPECT_THAT(outcome.lines, ElementsAre(std::string("The EEPROM holds serial number 0x") + GetParam().stored +
                                               " after writing 0x0000000000000012.",
                                           "Error while accesing EEPROM to write serial number. ",
                                           "Serial number write operation failed. "));
}

// With 0x12 written, offset 0 turns 12 into ed, the lowest digit pair. Offset 3 turns a 00 into ff
// four pairs from the right, and offset 7 does so in the highest pair.
INSTANTIATE_TEST_SUITE_P(Bytes, SerialStoredWrongInTheEeprom,
                         ::testing::Values(DamagedByteCase{"First", 0, "00000000000000ed"},
                                           DamagedByteCase{"Fourth", 3, "00000000ff000012"},
                                           DamagedByteCase{"Last", 7, "ff00000000000012"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, ASerialThatCannotBeReadBackFailsTheRun) {
    auto& board = bus().add_board({.system_id = 0x30});
    // Hits the read-back only; the write before it goes through.
    board.add_fault({.request = 0xBB, .kind = FaultKind::io_error});
    const auto outcome = run(write_serial_options("12"), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre("I2C EEPROM read error: LIBUSB_ERROR_IO ",
                            "The serial number could not be read back from the EEPROM to check the write. ",
                            "Error while accesing EEPROM to write serial number. ",
                            "Serial number write operation failed. "));
    // The bytes did arrive, yet the run fails: a write that could not be confirmed is not reported
    // as done.
    EXPECT_EQ(board.eeprom().read(0, 8), Bytes({0x12, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DispatchTest, AFailedEepromWriteFailsTheRun) {
    auto& board = bus().add_board({.system_id = 0x30});
    // The write itself fails, so no read-back is tried and its line about the check is missing
    // from the expected ones.
    board.add_fault({.request = 0xBA, .kind = FaultKind::stall});
    const auto outcome = run(write_serial_options("12"), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("I2C EEPROM write error: LIBUSB_ERROR_PIPE ",
                                           "Error while accesing EEPROM to write serial number. ",
                                           "Serial number write operation failed. "));
}

// The text as given on the command line, and the whole log that it should produce.
struct RefusedTextCase {
    const char* text;
    std::vector<std::string> lines;
};

void PrintTo(const RefusedTextCase& refused, std::ostream* out) { *out << '"' << refused.text << '"'; }

class RefusedSerialText : public DispatchTest, public ::testing::WithParamInterface<RefusedTextCase> {};

// The text is decoded before the board is looked for: not even the system identifier is asked.
TEST_P(RefusedSerialText, EndsTheRunBeforeTheBoard) {
    auto& board = bus().add_board({.system_id = 0x30});
    // At Info level a \"Found System ID\" line would be among the outcome's lines, so their exact
    // match also shows that the board was not asked.
    const auto outcome = run(write_serial_options(GetParam().text), Lumora::LogLevel::Info);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAreArray(GetParam().lines));
    EXPECT_TRUE(board.transcript().empty());
    // Eight bytes of 0xFF are the untouched EEPROM.
    EXPECT_EQ(board.eeprom().read(0, 8), Bytes(8, 0xFF));
}

// Both texts are compared exactly, down to the space before the colon that only this one has.
const std::string too_long = "Error while flashing Serial : Serial must be 64Bits max ";
const std::string not_hex = "Error while flashing Serial: serial must only contains Hexadecimal characters ";

// Sixteen digits of four bits fill the 64 bits, so seventeen are too long, and a 0x in front is
// not counted. An upper-case 0X is not taken as a prefix, so its X is refused as a digit. The
// escaped text is one accented letter in UTF-8, two bytes that are negative where char is signed.
INSTANTIATE_TEST_SUITE_P(Texts, RefusedSerialText,
                         ::testing::Values(RefusedTextCase{"0X12", {not_hex}},
                                           RefusedTextCase{"12345678901234567", {too_long}},
                                           RefusedTextCase{"0x12345678901234567", {too_long}},
                                           RefusedTextCase{"12g4", {not_hex}},
                                           RefusedTextCase{" 12", {not_hex}},
                                           RefusedTextCase{"\xc3\xa9", {not_hex}},
                                           // "0x$SERIAL" with an empty variable names no serial number.
                                           RefusedTextCase{"0x", {not_hex}},
                                           RefusedTextCase{"0x  ", {not_hex}}));

TEST_F(DispatchTest, UnknownSystemAfterAFailedIdentifierRequest) {
    auto& board = bus().add_board({.system_id = 0x30});
    // The board would be a known one, but its identifier request fails. The run goes on without an
    // identifier and is refused only by the serial command, which is why \"Writing serial\" still
    // appears.
    board.add_fault({.request = 0x72, .kind = FaultKind::stall});
    const auto outcome = run(write_serial_options("12"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Cannot fetch system ID LIBUSB_ERROR_PIPE ",
                                           "Writing serial 0000000000000012 ",
                                           "Error while flashing Serial : Unknown system "));
}

TEST_F(DispatchTest, WriteWithReadIsRefusedBeforeTheBoard) {
    auto& board = bus().add_board({.system_id = 0x30});
    auto options = write_serial_options("5");
    // Both operations are valid alone; only the combination is refused, and the message names both
    // options.
    options.usb_read_serial = true;
    const auto outcome = run(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Invalid programming arguments : only one operation can run at a time, "
                                           "but --usb-write-serial and --usb-read-serial were given. "));
    EXPECT_TRUE(board.transcript().empty());
}

TEST_F(DispatchTest, FlashingWithTheSerialWriteIsRefusedBeforeTheBoard) {
    auto& board = bus().add_board({.system_id = 0x30});
    auto options = write_serial_options("1234");
    options.usb_fw = true;
    // A firmware file that exists rules out a missing file as the cause of the refusal.
    options.firmware_path = write_file("fw.img", Bytes(256, 0x5A));
    const auto outcome = run(options, Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.lines, ElementsAre("Invalid programming arguments : only one operation can run at a time, "
                                           "but --usb-fw and --usb-write-serial were given. "));
    EXPECT_TRUE(board.transcript().empty());
    // The flash still reads as erased, so the firmware was not written either.
    EXPECT_EQ(board.flash(FlashId::firmware).read(0, 256), Bytes(256, 0xFF));
}

TEST_F(DispatchTest, SerialIsReadFromTheEeprom) {
    auto& board = bus().add_board({.system_id = 0x30});
    // Stored as a write leaves it, lowest byte first: d2 04 has to come back as 0x4d2.
    board.eeprom().load(0, Bytes({0xd2, 0x04, 0, 0, 0, 0, 0, 0}));
    const auto outcome = run(read_serial_options());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x30", "Using EEPROM address 0x5e (Tavik revB)",
                                           "Serial number read is: 0x00000000000004d2"));
}

TEST_F(DispatchTest, SerialIsReadFromTheFlashRecord) {
    auto& board = bus().add_board({.system_id = 0x23});
    // The 0x77 after the eight bytes must not count: taken in, it would shift the number to
    // 0x4d277.
    board.flash(FlashId::fpga).load(record_address, Bytes({0, 0, 0, 0, 0, 0, 0x04, 0xd2, 0x77}));
    const auto outcome = run(read_serial_options());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x23", "Serial number read is: 0x00000000000004d2"));
    ASSERT_EQ(board.transcript().size(), 2u);
    // 0x0258 is sector 600, and all 4096 bytes of it are read in one transfer though only eight
    // are used. The first 28 characters end with the first data byte, which keeps the rest of the
    // sector out of the comparison.
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[1]).substr(0, 28),
              "c0 c6 0000 0258 4096 4096 00");
}

// A bitstream that ends inside erase sector 37 (593 sectors) leaves the
// serial record after it as it was.
TEST_F(DispatchTest, ABitstreamEndingBeforeTheFlashRecordKeepsIt) {
    bus().add_board({.system_id = 0x23});
    // The preparing steps are asserted, because the final read would prove nothing if the serial
    // number or the bitstream had not been written. All three runs use the same board.
    ASSERT_EQ(run(write_serial_options("0x4d2"), Lumora::LogLevel::Error).status, 0);
    UpdaterOptions flash;
    flash.usb_fpga = true;
    // 2428928 bytes are 593 sectors, so the file overwrites only sector 592 of erase sector 37.
    // The other fifteen, the record's sector 600 among them, have to be put back after the erase.
    flash.firmware_path = write_file("fpga.bit", Bytes(2428928, 0x3C));
    ASSERT_EQ(run(flash, Lumora::LogLevel::Error).status, 0);

    const auto outcome = run(read_serial_options());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("Found System ID 0x23", "Serial number read is: 0x00000000000004d2"));
}

// A storage, the fault that spoils its read, and the Error lines expected from the run.
struct FailedReadCase {
    const char* name;
    std::uint16_t system_id;
    virtual_board::FaultRule fault;
    std::vector<std::string> lines;
    bool after_flash_error = false;  // the lines follow the flash layer's own Error line
};

void PrintTo(const FailedReadCase& failed, std::ostream* out) { *out << failed.name; }

class FailedSerialRead : public DispatchTest, public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(FailedSerialRead, EndsTheRunWithStatusOne) {
    auto& board = bus().add_board({.system_id = GetParam().system_id});
    board.add_fault(GetParam().fault);
    const auto outcome = run(read_serial_options(), Lumora::LogLevel::Error);
    EXPECT_EQ(outcome.status, 1);
    std::vector<std::string> lines = outcome.lines;
    // The flash layer's line is checked by its prefix only and then removed, so that the rest can
    // be matched exactly against the run's own lines.
    if (GetParam().after_flash_error) {
        // An assertion, not an expectation: front() on an empty vector is undefined, so the test
        // has to end here.
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), ::testing::StartsWith("[HAL][ERROR] "));
        lines.erase(lines.begin());
    }
    EXPECT_THAT(lines, ElementsAreArray(GetParam().lines));
}

// A short answer must not pass zeros off as the serial number's bytes.
INSTANTIATE_TEST_SUITE_P(
    Storages, FailedSerialRead,
    ::testing::Values(
        FailedReadCase{"EepromError", 0x30, {.request = 0xBB, .kind = FaultKind::io_error},
                       {"I2C EEPROM read error: LIBUSB_ERROR_IO ",
                        "Error while accesing EEPROM to read serial number. ",
                        "Serial number read operation failed. "}},
        FailedReadCase{"EepromShortAnswer", 0x30, {.request = 0xBB, .kind = FaultKind::short_length, .short_length = 7},
                       {"The EEPROM sent 7 of 8 serial number bytes. ",
                        "Error while accesing EEPROM to read serial number. ",
                        "Serial number read operation failed. "}},
        // The sector is read as every other flash sector is: whole or not at all.
        FailedReadCase{"FlashRecordError", 0x23, {.request = 0xC6, .kind = FaultKind::io_error},
                       {"Error while reading serial number from flash. ", "Serial number read operation failed. "},
                       true},
        FailedReadCase{"FlashRecordShortAnswer", 0x23, {.request = 0xC6, .kind = FaultKind::short_length, .short_length = 7},
                       {"Error while reading serial number from flash. ", "Serial number read operation failed. "},
                       true},
        FailedReadCase{"UnknownSystem", 0x99, {.request = 0x00, .kind = FaultKind::io_error},
                       {"Error while reading Serial : Unknown system "}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
