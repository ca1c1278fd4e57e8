/*
 * Runs I2cEeprom's writes, reads and status queries against a virtual board and compares the
 * return value with what the board and the log saw. The fixture holds the driver object and a log
 * capture; its helpers turn the board's USB transcript into lines and look into its memory without
 * sending a request. A refused operation shows as an empty transcript, a failed one as the
 * requests sent before it gave up. Where an input breaks several limits, the one report logged
 * tells which check comes first. Faults and status bytes are set on the board before the call they
 * are meant for.
 */
#include "devices/others/i2c_eeprom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "testing/virtual_board/transcript.h"
#include "testing/virtual_board/virtual_board_test.h"
#include "usb/control_request.h"
#include "usb/link_state.h"

namespace {

using Bytes = std::vector<unsigned char>;
using virtual_board::EepromMemory;
using virtual_board::FaultKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Steps of 7 modulo 256 give 256 different values before repeating, so a shifted or truncated
// transfer shows. Seed 0x31 gives 31 38 3f 46 and so on.
Bytes pattern(std::size_t count, unsigned char seed) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + 7 * i);
    }
    return bytes;
}

class I2cEepromTest : public virtual_board::VirtualBoardTest {
protected:
    void SetUp() override { config().eeprom_address = 0x50; }

    // One string per request: request type, request, value, index, length asked, result, data in
    // hex. In "40 ba 0050 0010 8 8 ...", 0050 is the device address and 0010 the memory address. A
    // negative result is a negated errno, such as -32 (EPIPE) for a stall, and "-" means no data.
    std::vector<std::string> transcript() {
        const std::string text = virtual_board::format_transcript(board().transcript());
        std::vector<std::string> lines;
        // The last line must end with a newline too: end + 1 is then text.size() and the loop
        // stops. An empty text gives no lines.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Reads the board's memory itself, so a check on a write does not depend on I2cEeprom::read
    // and adds nothing to the transcript. The range must lie inside the memory.
    Bytes eeprom_bytes(std::uint32_t address, std::size_t count) {
        const auto& contents = board().eeprom().contents();
        return Bytes(contents.begin() + address, contents.begin() + address + count);
    }

    bool eeprom_is_erased() {
        const auto& contents = board().eeprom().contents();
        return std::all_of(contents.begin(), contents.end(), [](unsigned char byte) { return byte == 0xFF; });
    }

    // Must match the address given to the board in SetUp, or its requests would be stalled.
    I2cEeprom eeprom{0x50};
    // Captures from Trace up, so that a test expecting no lines also rules out low-level ones.
    Lumora::ScopedLogCapture log{Lumora::LogLevel::Trace};
};

TEST(I2cEepromFields, HoldTheDeviceAddressAndTheFixedGeometry) {
    const I2cEeprom eeprom(0x5E);
    EXPECT_EQ(eeprom.device_address, 0x5E);
    EXPECT_EQ(eeprom.max_address, 0x1FFFFu);
    EXPECT_EQ(eeprom.total_size, 1048568u);
    EXPECT_EQ(eeprom.page_size, 256);
}

// The status query follows the data because a completed USB transfer does not tell whether the I2C
// side succeeded. It carries the device address, with index 0, and asks for one byte.
TEST_F(I2cEepromTest, WriteSendsOneRequestThenQueriesTheStatus) {
    Bytes data = pattern(8, 0x31);

    EXPECT_EQ(eeprom.write(handle(), 0x0010, data), 0);

    EXPECT_THAT(transcript(), ElementsAre("40 ba 0050 0010 8 8 31383f464d545b62", "c0 bc 0050 0000 1 1 00"));
    EXPECT_EQ(eeprom_bytes(0x10, 8), data);
    EXPECT_THAT(log.lines(), IsEmpty());
}

// The index field holds 16 bits, the memory address 17. For 0x1FFFF the index is ffff and bit 16
// turns device address 0x50 into 0x51; the status query keeps 0x50.
TEST_F(I2cEepromTest, AddressBit16TravelsInTheDeviceAddress) {
    Bytes last = {0xA5};
    Bytes upper_half = pattern(4, 0x10);
    Bytes read_back;

    EXPECT_EQ(eeprom.write(handle(), 0x1FFFF, last), 0);
    EXPECT_EQ(eeprom.write(handle(), 0x10000, upper_half), 0);
    EXPECT_EQ(eeprom.read(handle(), 0x10000, read_back, 4), 0);

    EXPECT_THAT(transcript(), ElementsAre("40 ba 0051 ffff 1 1 a5", "c0 bc 0050 0000 1 1 00",
                                          "40 ba 0051 0000 4 4 10171e25", "c0 bc 0050 0000 1 1 00",
                                          "c0 bb 0051 0000 4 4 10171e25"));
    EXPECT_EQ(board().eeprom().contents()[0x1FFFF], 0xA5);
    EXPECT_EQ(eeprom_bytes(0x10000, 4), upper_half);
    EXPECT_EQ(eeprom_bytes(0x0000, 4), Bytes(4, 0xFF));  // not the lower half
    EXPECT_EQ(read_back, upper_half);
}

// The largest write allowed: 0x100 + 256 - 1 = 0x1FF, the last byte of the page. The bytes on
// either side must stay erased.
TEST_F(I2cEepromTest, WholePageWriteFromItsFirstByte) {
    Bytes page = pattern(256, 0x00);

    EXPECT_EQ(eeprom.write(handle(), 0x100, page), 0);

    EXPECT_EQ(eeprom_bytes(0x100, 256), page);
    EXPECT_EQ(eeprom_bytes(0x0FF, 1), Bytes{0xFF});
    EXPECT_EQ(eeprom_bytes(0x200, 1), Bytes{0xFF});
}

// A write refused for crossing a page, with the full report it must log.
struct RollOver {
    std::uint32_t address;
    std::size_t size;
    std::vector<std::string> lines;
};

// Both cases pass the address and size checks, so only the page bound can refuse them. 256 bytes
// from 0x101 would end at 0x200, one past 0x1FF; 2 bytes from 0x1FFFF would end past the memory as
// well.
TEST_F(I2cEepromTest, WriteCrossingAPageIsRefusedWithItsReport) {
    const RollOver cases[] = {
        {0x101, 256,
         {"I2C EEPROM data to write exceed page size (roll-over safety). ", "Selected page address: 0x00101",
          "Requested bytes count: 256", "Page base address:     0x00100", "Page max address:      0x001ff",
          "Page size:             256 bytes"}},
        {0x1FFFF, 2,
         {"I2C EEPROM data to write exceed page size (roll-over safety). ", "Selected page address: 0x1ffff",
          "Requested bytes count: 2", "Page base address:     0x1ff00", "Page max address:      0x1ffff",
          "Page size:             256 bytes"}},
    };
    for (const RollOver& roll_over : cases) {
        log.clear();
        Bytes data = pattern(roll_over.size, 0x40);
        EXPECT_EQ(eeprom.write(handle(), roll_over.address, data), -1);
        EXPECT_EQ(log.lines(), roll_over.lines);
    }
    EXPECT_THAT(transcript(), IsEmpty());
    EXPECT_TRUE(eeprom_is_erased());
}

// Same input as the first roll-over case: the headline passes a Warning threshold, the five detail
// lines do not.
TEST_F(I2cEepromTest, OverflowReportDetailsNeedTheInfoLevel) {
    Lumora::ScopedLogCapture errors_only(Lumora::LogLevel::Warning);
    Bytes data = pattern(256, 0x40);

    EXPECT_EQ(eeprom.write(handle(), 0x101, data), -1);

    EXPECT_THAT(errors_only.lines(), ElementsAre("I2C EEPROM data to write exceed page size (roll-over safety). "));
}

// 257 bytes from address 0 would also cross the page, yet one report is logged: the size check
// comes first and returns.
TEST_F(I2cEepromTest, WriteLargerThanAPageFailsTheSizeCheckOnly) {
    Bytes data = pattern(257, 0x01);

    EXPECT_EQ(eeprom.write(handle(), 0, data), -1);

    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM page size cannot exceed 256 bytes. (Found 257)"));
    EXPECT_THAT(transcript(), IsEmpty());
}

// 300 bytes would fail the size check too, so the single report shows that the address is checked
// before the size. The read leaves its buffer alone because the resize comes after the checks.
TEST_F(I2cEepromTest, AddressPastTheMemoryIsRefusedWhateverTheSize) {
    for (std::size_t size : {0u, 1u, 300u}) {
        log.clear();
        Bytes data = pattern(size, 0x22);
        EXPECT_EQ(eeprom.write(handle(), 0x20000, data), -1);
        EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM address 0x20000 is out of range.")) << size;
    }
    log.clear();
    Bytes buffer = {1, 2, 3};
    EXPECT_EQ(eeprom.read(handle(), 0x20000, buffer, 1), -1);
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM address 0x20000 is out of range."));
    EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
    EXPECT_THAT(transcript(), IsEmpty());
}

// No check refuses a size of zero. The transfer then returns 0, which counts as a failure and is
// printed under libusb's name for 0, and no status query follows.
TEST_F(I2cEepromTest, EmptyWriteIsSentAndFailsAsNothingMoved) {
    Bytes nothing;

    EXPECT_EQ(eeprom.write(handle(), 0, nothing), -1);

    EXPECT_THAT(transcript(), ElementsAre("40 ba 0050 0000 0 0 -"));
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM write error: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED "));
}

// A fault to inject, with the requests and the one log line it must lead to.
struct WriteFault {
    const char* name;
    virtual_board::FaultRule rule;
    std::vector<std::string> transcript;
    std::string line;
};

// The faults strike at successive stages: nothing accepted, 3 of 4 bytes accepted, then all 4
// accepted but the status query stalled. Only the last gets as far as the query, and each makes
// write return -1.
TEST_F(I2cEepromTest, FailedWriteTransferIsReported) {
    const WriteFault faults[] = {
        {"stall", {.request = 0xBA, .kind = FaultKind::stall}, {"40 ba 0050 0020 4 -32 01080f16"},
         "I2C EEPROM write error: LIBUSB_ERROR_PIPE "},
        {"short", {.request = 0xBA, .kind = FaultKind::short_length, .short_length = 3},
         {"40 ba 0050 0020 4 3 01080f16"},
         "I2C EEPROM write error. Not all bytes were received by the device. "},
        {"status stall",
         {.request = 0xBC, .kind = FaultKind::stall},
         {"40 ba 0050 0020 4 4 01080f16", "c0 bc 0050 0000 1 -32 -"},
         "I2C EEPROM status error: LIBUSB_ERROR_PIPE "},
    };
    // One board and one capture serve every case, so requests, faults and lines of the previous
    // case are cleared first.
    for (const WriteFault& fault : faults) {
        board().clear_transcript();
        board().clear_faults();
        board().add_fault(fault.rule);
        log.clear();
        Bytes data = pattern(4, 0x01);

        EXPECT_EQ(eeprom.write(handle(), 0x20, data), -1) << fault.name;

        EXPECT_EQ(transcript(), fault.transcript) << fault.name;
        EXPECT_THAT(log.lines(), ElementsAre(fault.line)) << fault.name;
    }
}

// The data is in the memory although write returns -1, so a caller cannot take -1 to mean that
// nothing changed.
TEST_F(I2cEepromTest, NonZeroStatusAfterAGoodWriteFailsTheWrite) {
    board().config().eeprom_status_after_write = 0x2A;
    Bytes data = pattern(8, 0x70);

    EXPECT_EQ(eeprom.write(handle(), 0x40, data), -1);

    EXPECT_THAT(transcript(), ElementsAre("40 ba 0050 0040 8 8 70777e858c939aa1", "c0 bc 0050 0000 1 1 2a"));
    EXPECT_THAT(log.lines(), ElementsAre("I2C driver error code: 0x2a"));
    EXPECT_EQ(eeprom_bytes(0x40, 8), data);
}

TEST_F(I2cEepromTest, GetStatusReturnsTheStatusByte) {
    EXPECT_EQ(eeprom.get_status(handle()), 0);
    board().config().eeprom_status_after_write = 0x05;
    Bytes data = {0x12};
    // Brings the configured status into effect; write queries and logs it too, hence the clear
    // before get_status is tried by itself.
    eeprom.write(handle(), 0, data);
    log.clear();

    EXPECT_EQ(eeprom.get_status(handle()), 5);

    EXPECT_THAT(log.lines(), ElementsAre("I2C driver error code: 0x5"));
}

// 0x1FFF8 + 8 - 1 = 0x1FFFF, so the read ends exactly on the last byte. As in writes, bit 16
// travels in the device address: 0051, index fff8.
TEST_F(I2cEepromTest, ReadUpToTheLastAddressReturnsTheContents) {
    const Bytes tail = pattern(8, 0x90);
    board().eeprom().load(0x1FFF8, tail);
    Bytes buffer;

    EXPECT_EQ(eeprom.read(handle(), 0x1FFF8, buffer, 8), 0);

    EXPECT_EQ(buffer, tail);
    EXPECT_THAT(transcript(), ElementsAre("c0 bb 0051 fff8 8 8 90979ea5acb3bac1"));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(I2cEepromTest, ReadResizesTheBufferToTheCount) {
    board().eeprom().load(0, pattern(8, 0x01));
    Bytes longer(20, 0x33);

    EXPECT_EQ(eeprom.read(handle(), 0, longer, 8), 0);

    EXPECT_EQ(longer, pattern(8, 0x01));
}

// Three bytes arrive out of eight; the return value alone does not show it.
TEST_F(I2cEepromTest, ShortReadKeepsZerosWhereNothingArrived) {
    board().eeprom().load(0, pattern(8, 0x01));
    board().add_fault({.request = 0xBB, .kind = FaultKind::short_length, .short_length = 3});
    Bytes buffer;

    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 8), 0);

    EXPECT_EQ(buffer, (Bytes{0x01, 0x08, 0x0F, 0, 0, 0, 0, 0}));
}

// One byte more than fits: 0x20000 - 0x1FFF8 leaves 8 bytes, and 9 are asked for. The buffer keeps
// its old contents.
TEST_F(I2cEepromTest, ReadPastTheLastAddressIsRefusedWithItsReport) {
    Bytes buffer = {9, 8, 7};

    EXPECT_EQ(eeprom.read(handle(), 0x1FFF8, buffer, 9), -1);

    EXPECT_THAT(log.lines(), ElementsAre("EEPROM data to read exceed memory size (roll-over safety). ",
                                         "Selected base address:           0x1fff8",
                                         "Requested bytes count:           9",
                                         "Memory max address:              0x1ffff",
                                         "Memory size (from base address): 8 byte(s)",
                                         "Memory total size:               1048568 bytes"));
    EXPECT_EQ(buffer, (Bytes{9, 8, 7}));
    EXPECT_THAT(transcript(), IsEmpty());
}

// address + count must not wrap around 32 bits and slip through.
TEST_F(I2cEepromTest, HugeReadCountIsCaughtByTheMemoryBound) {
    Bytes buffer;

    // In 32 bits, 0x100 + 0xFFFFFFFF wraps to 0xFF, which would look in range. The report also
    // shows that the memory bound is checked before the 65535-byte limit; 130816 is 0x20000 -
    // 0x100.
    EXPECT_EQ(eeprom.read(handle(), 0x100, buffer, 0xFFFFFFFFu), -1);

    EXPECT_THAT(log.lines(), ElementsAre("EEPROM data to read exceed memory size (roll-over safety). ",
                                         "Selected base address:           0x00100",
                                         "Requested bytes count:           4294967295",
                                         "Memory max address:              0x1ffff",
                                         "Memory size (from base address): 130816 byte(s)",
                                         "Memory total size:               1048568 bytes"));
    EXPECT_THAT(buffer, IsEmpty());
    EXPECT_THAT(transcript(), IsEmpty());
}

// 65536 bytes fit in the memory, but the length field of a control request has 16 bits, in which
// 65536 would become 0.
TEST_F(I2cEepromTest, ReadCountBeyondOneRequestIsRefused) {
    Bytes buffer = {5};

    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 65536), -1);

    EXPECT_THAT(log.lines(),
                ElementsAre("I2C EEPROM read count cannot exceed 65535 bytes in one request. (Found 65536)"));
    EXPECT_EQ(buffer, Bytes{5});
    EXPECT_THAT(transcript(), IsEmpty());
}

// The page limit holds for writes only: these 4096 bytes span 16 pages.
TEST_F(I2cEepromTest, ReadAcrossPagesIsOneRequest) {
    board().eeprom().load(0x10000, pattern(4096, 0x03));
    Bytes buffer;

    EXPECT_EQ(eeprom.read(handle(), 0x10000, buffer, 4096), 0);

    EXPECT_EQ(buffer, pattern(4096, 0x03));
    ASSERT_EQ(board().transcript().size(), 1u);
    EXPECT_EQ(board().transcript()[0].setup.length, 4096);
}

// The largest count passes the checks; Linux's USB stack itself carries at
// most 4,096 bytes in a control transfer and refuses the request.
TEST_F(I2cEepromTest, LargestReadCountPassesTheChecks) {
    Bytes buffer;

    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 65535), -1);

    // The buffer is resized before the request goes out, so a failed request still leaves it at
    // the new size.
    EXPECT_EQ(buffer.size(), 65535u);
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM read error: LIBUSB_ERROR_INVALID_PARAM "));
}

// A transfer of zero bytes fails as in an empty write, but the buffer has already been resized to
// 0 and its contents are gone.
TEST_F(I2cEepromTest, ReadOfNothingFailsAsNothingMoved) {
    Bytes buffer = {1, 2};

    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 0), -1);

    EXPECT_THAT(transcript(), ElementsAre("c0 bb 0050 0000 0 0 -"));
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM read error: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED "));
    EXPECT_THAT(buffer, IsEmpty());
}

// The board stalls requests to a device address it does not answer to, and
// its I2C driver then reports the missing device.
TEST_F(I2cEepromTest, StalledReadLogsTheDriverErrorCode) {
    I2cEeprom elsewhere(0x52);
    Bytes buffer;

    EXPECT_EQ(elsewhere.read(handle(), 0, buffer, 8), -1);

    EXPECT_THAT(transcript(), ElementsAre("c0 bb 0052 0000 8 -32 -", "c0 bc 0052 0000 1 1 05"));
    EXPECT_THAT(log.lines(),
                ElementsAre("I2C EEPROM read error: LIBUSB_ERROR_PIPE ", "I2C driver error code: 0x5"));
}

// Unlike a stall, an I/O error (-5, EIO) is not followed by a status query.
TEST_F(I2cEepromTest, ReadFailingOtherwiseDoesNotQueryTheStatus) {
    board().add_fault({.request = 0xBB, .kind = FaultKind::io_error});
    Bytes buffer;

    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 8), -1);

    EXPECT_THAT(transcript(), ElementsAre("c0 bb 0050 0000 8 -5 -"));
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM read error: LIBUSB_ERROR_IO "));
}

// A write that is never answered ends at the request's time limit, is
// reported once, and leaves the board lost: nothing more is sent to it.
TEST_F(I2cEepromTest, UnansweredWriteEndsAtItsLimitAndTheBoardIsLost) {
    board().add_fault({.request = 0xBA, .kind = FaultKind::timeout});
    usb::set_request_timeout_ms(200);
    Bytes data = pattern(8, 0x31);

    EXPECT_EQ(eeprom.write(handle(), 0, data), -1);
    // Replaces the 200 ms before the checks, so that it does not outlast this test. EXPECT_EQ does
    // not return on a mismatch, so this line is reached even then.
    usb::set_request_timeout_ms(0);

    EXPECT_THAT(transcript(), ElementsAre("40 ba 0050 0000 8 -110 31383f464d545b62"));
    EXPECT_THAT(log.lines(), ElementsAre("I2C EEPROM write error: LIBUSB_ERROR_TIMEOUT "));
    EXPECT_TRUE(eeprom_is_erased());
}

// With the link marked lost beforehand, all three operations must fail without a request or a log
// line.
TEST_F(I2cEepromTest, LostBoardIsNotAskedAgain) {
    usb::mark_link_lost(handle(), usb::LinkLoss::unplugged);
    Bytes data = pattern(8, 0x31);
    Bytes buffer;

    EXPECT_EQ(eeprom.write(handle(), 0, data), -1);
    EXPECT_EQ(eeprom.read(handle(), 0, buffer, 8), -1);
    EXPECT_EQ(eeprom.get_status(handle()), -1);

    EXPECT_THAT(transcript(), IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_TRUE(eeprom_is_erased());
}

}  // namespace
