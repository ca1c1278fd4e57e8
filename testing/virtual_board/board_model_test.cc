// The board's answers as the product code relies on them, without USB in between.
#include "testing/virtual_board/board_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace virtual_board {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t kIn = 0xC0;
constexpr uint8_t kOut = 0x40;

TransferOutcome send(BoardModel& board, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     const Bytes& data) {
  // wLength follows from the data, so empty data sends a request without a data stage. For 0xA0
  // that makes it the start request.
  return board.control_transfer(SetupPacket{type, request, value, index, static_cast<uint16_t>(data.size())}, data);
}

TransferOutcome fetch(BoardModel& board, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return board.control_transfer(SetupPacket{kIn, request, value, index, length}, {});
}

// Firmware flash helpers: sector 256 bytes, erase 0xC4 wValue 1, status 0xC4.
void erase_fw(BoardModel& board, uint16_t erase_sector) { send(board, kOut, 0xC4, 1, erase_sector, {}); }
void write_fw(BoardModel& board, uint16_t sector, const Bytes& data) { send(board, kOut, 0xC2, 0, sector, data); }
// A stalled read gives empty data, so comparing with 256 expected bytes also catches a failed
// transfer.
Bytes read_fw(BoardModel& board, uint16_t sector) { return fetch(board, 0xC3, 0, sector, 256).in_data; }

// Programming can only turn ones into zeros, so the second write leaves 0xF0 & 0x3C = 0x30. Only
// after the erase has set every bit again does the same write give 0x3C.
TEST(SpiFlashModel, WriteWithoutEraseOnlyClearsBits) {
  BoardModel board;
  EXPECT_EQ(read_fw(board, 0), Bytes(256, 0xFF)) << "a new flash is erased";
  write_fw(board, 0, Bytes(256, 0xF0));
  write_fw(board, 0, Bytes(256, 0x3C));
  EXPECT_EQ(read_fw(board, 0), Bytes(256, 0x30));
  erase_fw(board, 0);
  write_fw(board, 0, Bytes(256, 0x3C));
  EXPECT_EQ(read_fw(board, 0), Bytes(256, 0x3C));
}

// An erase sector holds 256 firmware sectors of 256 bytes. Sector 255 therefore ends at 0xFFFF and
// sector 256 starts at 0x10000, so the two writes sit on either side of the border.
TEST(SpiFlashModel, EraseClearsExactlyItsSixtyFourKilobytes) {
  BoardModel board;
  write_fw(board, 255, Bytes(256, 0x00));  // last sector of erase sector 0
  write_fw(board, 256, Bytes(256, 0x00));  // first sector of erase sector 1
  erase_fw(board, 1);
  EXPECT_EQ(read_fw(board, 255), Bytes(256, 0x00));
  EXPECT_EQ(read_fw(board, 256), Bytes(256, 0xFF));
}

// FPGA sectors have 4096 bytes, so wIndex 600 means address 600 * 4096. The byte just before it
// and the same address in the firmware flash must stay erased, which would show a wrong sector
// size or a mix-up of the two chips.
TEST(SpiFlashModel, FpgaSetUsesItsOwnFlashAndSectorSize) {
  BoardModel board;
  send(board, kOut, 0xC5, 0, 600, Bytes(4096, 0x5A));
  EXPECT_EQ(board.flash(FlashId::fpga).read(600 * 4096, 4096), Bytes(4096, 0x5A));
  EXPECT_EQ(board.flash(FlashId::fpga).byte_at(600 * 4096 - 1), 0xFF);
  EXPECT_EQ(board.flash(FlashId::firmware).read(600 * 4096, 16), Bytes(16, 0xFF));
  EXPECT_EQ(fetch(board, 0xC6, 0, 600, 4096).in_data, Bytes(4096, 0x5A));
}

// 4096 FPGA sectors of 4096 bytes fill the 16 MiB, so 4095 is the last valid wIndex. Likewise 256
// erase sectors of 64 KiB fill it, so erase sector 256 is the first one outside.
TEST(SpiFlashModel, AddressesPastSixteenMegabytesStall) {
  BoardModel board;
  EXPECT_EQ(fetch(board, 0xC6, 0, 4095, 4096).result, 4096);  // last FPGA sector
  EXPECT_EQ(fetch(board, 0xC6, 0, 4096, 4096).result, -EPIPE);
  EXPECT_EQ(send(board, kOut, 0xC5, 0, 4096, Bytes(4096, 0)).result, -EPIPE);
  EXPECT_EQ(send(board, kOut, 0xC7, 1, 256, {}).result, -EPIPE);
}

// Each busy answer uses up one of the configured two, and the write sets the count back to two.
// The board has no flash_timing, so only this count makes it busy.
TEST(SpiFlashModel, StatusIsBusyTheConfiguredTimesAfterEachEraseOrWrite) {
  BoardModel board({.busy_polls = 2});
  const auto status = [&] { return fetch(board, 0xC4, 0, 0, 1).in_data; };
  EXPECT_EQ(status(), Bytes{0});
  erase_fw(board, 0);
  EXPECT_EQ(status(), Bytes{1});
  EXPECT_EQ(status(), Bytes{1});
  EXPECT_EQ(status(), Bytes{0});
  write_fw(board, 0, Bytes(256, 0));
  EXPECT_EQ(status(), Bytes{1});
  EXPECT_EQ(fetch(board, 0xC7, 0, 0, 1).in_data, Bytes{0}) << "the other flash is not busy";
}

struct TimedBusyCase {
  const char* name;
  FlashTiming timing;
  // A plain function pointer, which is enough because the lambdas in the table capture nothing.
  void (*start)(BoardModel&);  // the erase or write
  uint8_t status_request;
  BoardDuration busy;
  // Expected time for moving the data to the chip; an erase moves none and expects 0.
  BoardDuration spi;
};

// GoogleTest prints a parameter through this function; without it, a failure would show the struct
// as raw bytes.
void PrintTo(const TimedBusyCase& c, std::ostream* out) { *out << c.name; }

class TimedFlashModel : public ::testing::TestWithParam<TimedBusyCase> {};

TEST_P(TimedFlashModel, BusyForItsTimeFromTheRequestAndTheLateEndCounted) {
  auto clock = std::make_shared<ManualClock>();
  BoardModel board({.flash_timing = GetParam().timing, .clock = clock});
  const auto status = [&] { return fetch(board, GetParam().status_request, 0, 0, 1).in_data; };
  const BoardDuration busy = GetParam().busy;

  GetParam().start(board);  // reaches the board at 0
  // Subtracting now() takes out what the transfers so far have added, so the next request arrives
  // exactly 1 us before the busy time ends.
  clock->advance(busy - 1us - clock->now());
  EXPECT_EQ(status(), Bytes{1});
  clock->advance(busy + 500us - clock->now());
  EXPECT_EQ(status(), Bytes{0});
  // The second ready answer must not add to `late`; the total checked below stays at 500 us.
  EXPECT_EQ(status(), Bytes{0});

  const BoardTime& time = board.board_time();
  EXPECT_EQ(time.busy, busy);
  EXPECT_EQ(time.spi, GetParam().spi);
  // The erase or write and the three status reads.
  EXPECT_EQ(time.transfers, 4 * control_transfer_time);
  EXPECT_EQ(time.late, 500us) << "from the end of busy to the first ready answer";
  // The clock was last set to busy + 500 us; only the two ready status reads have moved it since.
  EXPECT_EQ(clock->now(), busy + 500us + 2 * control_transfer_time) << "each transfer moves the clock";
}

// An FPGA sector of 4096 bytes costs sixteen times a 256-byte firmware sector: 16 * 400 us = 6400
// us typical, 16 * 3 ms = 48 ms at most, and 16 * 68750 ns = 1100 us on the SPI lines. The erase
// times do not depend on any data length.
INSTANTIATE_TEST_SUITE_P(
    Operations, TimedFlashModel,
    ::testing::Values(
        TimedBusyCase{"EraseTypical", FlashTiming::typical, [](BoardModel& b) { erase_fw(b, 3); }, 0xC4, 150ms, 0ms},
        TimedBusyCase{"EraseMax", FlashTiming::max, [](BoardModel& b) { erase_fw(b, 3); }, 0xC4, 2000ms, 0ms},
        TimedBusyCase{"FirmwareSectorTypical", FlashTiming::typical, [](BoardModel& b) { write_fw(b, 1, Bytes(256, 0)); },
                      0xC4, 400us, 68750ns},
        TimedBusyCase{"FirmwareSectorMax", FlashTiming::max, [](BoardModel& b) { write_fw(b, 1, Bytes(256, 0)); }, 0xC4,
                      3ms, 68750ns},
        TimedBusyCase{"FpgaSectorTypical", FlashTiming::typical,
                      [](BoardModel& b) { send(b, kOut, 0xC5, 0, 1, Bytes(4096, 0)); }, 0xC7, 6400us, 1100us},
        TimedBusyCase{"FpgaSectorMax", FlashTiming::max, [](BoardModel& b) { send(b, kOut, 0xC5, 0, 1, Bytes(4096, 0)); },
                      0xC7, 48ms, 1100us}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimedFlashModel, ReadsCostTheirSpiTimeAndTheBusyCountStillApplies) {
  auto clock = std::make_shared<ManualClock>();
  BoardModel board({.busy_polls = 1, .flash_timing = FlashTiming::typical, .clock = clock});
  read_fw(board, 0);
  fetch(board, 0xC6, 0, 0, 4096);
  // One firmware sector and one FPGA sector were read; reads add SPI time but no busy time.
  EXPECT_EQ(board.board_time().spi, 68750ns + 1100us);

  erase_fw(board, 0);
  // Far past the 150 ms of the erase, so only the busy count can still make the chip answer busy.
  clock->advance(1s);
  EXPECT_EQ(fetch(board, 0xC4, 0, 0, 1).in_data, Bytes{1}) << "one busy answer, as --busy 1 gives";
  EXPECT_EQ(fetch(board, 0xC4, 0, 0, 1).in_data, Bytes{0});
  EXPECT_EQ(board.board_time().busy, 150ms);
  // The erase and the first status read each moved the clock once before the second status read
  // arrived, hence the two transfer times on top of 1 s. The busy answer in between left the end
  // of the busy time open.
  EXPECT_EQ(board.board_time().late, 1s - 150ms + 2 * control_transfer_time) << "the first ready answer ends it";
}

// A NOR flash whose write-in-progress bit is set answers only the status read.
TEST(TimedFlashModel, WhileBusyWritesAndErasesChangeNothingAndReadsGiveErasedBytes) {
  auto clock = std::make_shared<ManualClock>();
  BoardModel board({.flash_timing = FlashTiming::typical, .clock = clock});
  const Bytes kept(256, 0x3C);
  // load fills the flash directly, without a request, so it starts no busy time and leaves the
  // clock at 0.
  board.flash(FlashId::firmware).load(0, kept);          // erase sector 0
  board.flash(FlashId::firmware).load(256 * 256, kept);  // erase sector 1
  erase_fw(board, 2);                                    // busy until 150 ms
  clock->advance(100ms - clock->now());

  EXPECT_EQ(send(board, kOut, 0xC2, 0, 0, Bytes(256, 0x00)).result, 256) << "the transfer itself completes";
  EXPECT_EQ(send(board, kOut, 0xC4, 1, 1, {}).result, 0);
  // The memory holds 0x3C here, so the 0xFF bytes come from the busy chip and not from the
  // contents.
  EXPECT_EQ(fetch(board, 0xC3, 0, 0, 256).in_data, Bytes(256, 0xFF));

  // Exactly the end of the erase, which already counts as ready. Had the ignored write or erase
  // restarted the busy time, this status would still be busy.
  clock->advance(150ms - clock->now());
  EXPECT_EQ(fetch(board, 0xC4, 0, 0, 1).in_data, Bytes{0}) << "the ignored requests started no busy time";
  // Shows that the write at 100 ms changed nothing; the next line shows the same for the ignored
  // erase.
  EXPECT_EQ(read_fw(board, 0), kept);
  EXPECT_EQ(read_fw(board, 256), kept);
  // Only the first erase is counted.
  EXPECT_EQ(board.board_time().busy, 150ms);
}

TEST(TimedFlashModel, OnlyTheBusyChipIsDeaf) {
  auto clock = std::make_shared<ManualClock>();
  BoardModel board({.flash_timing = FlashTiming::typical, .clock = clock});
  board.flash(FlashId::fpga).load(0, Bytes(4096, 0x5A));
  erase_fw(board, 0);
  EXPECT_EQ(fetch(board, 0xC6, 0, 0, 4096).in_data, Bytes(4096, 0x5A));
  // The firmware flash is still busy with its erase, yet the FPGA flash takes the write.
  send(board, kOut, 0xC5, 0, 1, Bytes(4096, 0x00));
  // Looks at the memory directly, because the write has just made this chip busy and a read
  // request would give 0xFF.
  EXPECT_EQ(board.flash(FlashId::fpga).read(4096, 4096), Bytes(4096, 0x00));
}

// Without flash_timing the chip is ready at once, busy answers or not: the busy count only
// tests a host's polling.
TEST(SpiFlashModel, UntimedFlashTakesAWriteRightAfterAnErase) {
  // With a count of 2 the chip would still answer busy to a status read, but it must take the
  // write all the same.
  for (int busy_polls : {0, 2}) {
    BoardModel board({.busy_polls = busy_polls});
    board.flash(FlashId::firmware).load(0, Bytes(256, 0x00));
    erase_fw(board, 0);
    write_fw(board, 0, Bytes(256, 0x3C));
    EXPECT_EQ(read_fw(board, 0), Bytes(256, 0x3C)) << "busy_polls " << busy_polls;
  }
}

// Pages have 256 bytes. Starting at 0x01FE, the first two bytes land at 0x01FE and 0x01FF, and the
// other two wrap to 0x0100 and 0x0101 instead of going on to 0x0200. The byte at 0x0102 stays
// erased.
TEST(EepromModel, WriteCrossingAPageWrapsInsideIt) {
  BoardModel board;
  const Bytes data = {1, 2, 3, 4};
  EXPECT_EQ(send(board, kOut, 0xBA, 0x5E, 0x01FE, data).result, 4);
  EXPECT_EQ(fetch(board, 0xBB, 0x5E, 0x01FE, 2).in_data, (Bytes{1, 2}));
  EXPECT_EQ(fetch(board, 0xBB, 0x5E, 0x0100, 3).in_data, (Bytes{3, 4, 0xFF}));
  EXPECT_EQ(fetch(board, 0xBC, 0x5E, 0, 1).in_data, Bytes{0});
}

TEST(EepromModel, AddressBitSixteenTravelsInTheDeviceAddress) {
  BoardModel board({.eeprom_address = 0x50});
  // Bit 0 of 0x51 becomes address bit 16, so the byte belongs at 0x10010 and not at 0x00010.
  send(board, kOut, 0xBA, 0x51, 0x0010, {0xAB});
  EXPECT_EQ(board.eeprom().contents()[0x10010], 0xAB);
  EXPECT_EQ(board.eeprom().contents()[0x00010], 0xFF);
}

TEST(EepromModel, OtherDeviceAddressStallsAndSetsTheDriverStatus) {
  BoardModel board({.eeprom_address = 0x50, .eeprom_missing_device_status = 0x07});
  EXPECT_EQ(send(board, kOut, 0xBA, 0x5E, 0, {1}).result, -EPIPE);
  // Reading the status does not depend on the device address, so it works even though 0x5E is not
  // on this board.
  EXPECT_EQ(fetch(board, 0xBC, 0x5E, 0, 1).in_data, Bytes{0x07});
  // Addresses the chip that is there; this clears the status, as the next check shows.
  EXPECT_EQ(fetch(board, 0xBB, 0x50, 0, 1).result, 1);
  EXPECT_EQ(fetch(board, 0xBC, 0x50, 0, 1).in_data, Bytes{0}) << "a good request clears it";
  EXPECT_EQ(board.eeprom().contents()[0], 0xFF);
}

// The write succeeds and the byte is stored; only the status read afterwards tells of trouble. A
// host that skips the status would not notice.
TEST(EepromModel, ForcedStatusAfterAGoodWrite) {
  BoardModel board({.eeprom_status_after_write = 0x2A});
  EXPECT_EQ(send(board, kOut, 0xBA, 0x5E, 0, {9}).result, 1);
  EXPECT_EQ(board.eeprom().contents()[0], 9);
  EXPECT_EQ(fetch(board, 0xBC, 0x5E, 0, 1).in_data, Bytes{0x2A});
}

TEST(BootLoaderModel, RamWritesLandAtTheirAddressAndStartRecordsEntry) {
  BoardModel board({.name = "CYBOOT"});
  // wIndex is the upper half of the address: 0x0002 and 0xFFFE give 0x2FFFE. The four bytes run on
  // to 0x30001, so the carry from the lower half into the upper one is tested too.
  EXPECT_EQ(send(board, kOut, 0xA0, 0xFFFE, 0x0002, {1, 2, 3, 4}).result, 4);
  EXPECT_EQ(board.ram_bytes(0x2FFFE, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(board.ram().size(), 4u);
  EXPECT_FALSE(board.start_address());
  // No data means wLength 0, which turns the RAM write into the start request with entry 0x4000 *
  // 0x10000 + 0x0040.
  EXPECT_EQ(send(board, kOut, 0xA0, 0x0040, 0x4000, {}).result, 0);
  EXPECT_EQ(board.start_address(), 0x40000040u);
  EXPECT_FALSE(board.gone()) << "stays on the bus unless told to leave";
}

TEST(BoardModelRequests, UnknownOrMalformedRequestsStall) {
  BoardModel board;
  EXPECT_EQ(fetch(board, 0x99, 0, 0, 1).result, -EPIPE);
  EXPECT_EQ(send(board, kOut, 0x72, 0, 0, {0, 0}).result, -EPIPE) << "system identifier is read only";
  EXPECT_EQ(send(board, kOut, 0xC4, 0, 0, {}).result, -EPIPE) << "erase needs wValue 1";
  // Stalled requests are recorded as well.
  EXPECT_EQ(board.transcript().size(), 3u);
}

enum class Group { standard, ram, system_id, eeprom, flash };

struct IdentityRequest {
  const char* name;
  Group group;
  uint8_t type, request;
  uint16_t value, index, length;  // an answer moves all `length` bytes
};

// One of each request a controller may serve. The flash erases come before the writes, so that
// each write lands.
const IdentityRequest kIdentityRequests[] = {
    {"GET_STATUS", Group::standard, 0x80, 0x00, 0, 0, 2},
    {"GET_DESCRIPTOR device", Group::standard, 0x80, 0x06, 0x0100, 0, 18},
    {"system identifier", Group::system_id, kIn, 0x72, 0, 0, 2},
    {"RAM write", Group::ram, kOut, 0xA0, 0x0000, 0x4000, 4},
    {"RAM read", Group::ram, kIn, 0xA0, 0x0000, 0x4000, 4},
    {"EEPROM write", Group::eeprom, kOut, 0xBA, 0x5E, 0, 1},
    {"EEPROM read", Group::eeprom, kIn, 0xBB, 0x5E, 0, 1},
    {"EEPROM status", Group::eeprom, kIn, 0xBC, 0x5E, 0, 1},
    {"firmware flash erase", Group::flash, kOut, 0xC4, 1, 0, 0},
    {"firmware flash write", Group::flash, kOut, 0xC2, 0, 0, 256},
    {"firmware flash read", Group::flash, kIn, 0xC3, 0, 0, 256},
    {"firmware flash status", Group::flash, kIn, 0xC4, 0, 0, 1},
    {"FPGA flash erase", Group::flash, kOut, 0xC7, 1, 0, 0},
    {"FPGA flash write", Group::flash, kOut, 0xC5, 0, 0, 4096},
    {"FPGA flash read", Group::flash, kIn, 0xC6, 0, 0, 4096},
    {"FPGA flash status", Group::flash, kIn, 0xC7, 0, 0, 1},
};

// One board name and the request groups that must succeed for it; requests of the other groups
// must stall.
struct IdentityCase {
  const char* name;
  std::vector<Group> serves;  // besides the standard requests
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

class IdentityAnswers : public ::testing::TestWithParam<IdentityCase> {};

// "request result" for every request, and what the writes left behind.
TEST_P(IdentityAnswers, AnswersWhatItsControllerRunsAndStallsTheRest) {
  const IdentityCase& c = GetParam();
  const auto serves = [&](Group group) {
    return group == Group::standard || std::find(c.serves.begin(), c.serves.end(), group) != c.serves.end();
  };
  // Without flash_timing no chip is ever deaf, so each request can follow the last at once.
  BoardModel board({.name = c.name});
  std::vector<std::string> answers;
  std::vector<std::string> expected;
  for (const IdentityRequest& r : kIdentityRequests) {
    // OUT requests carry zeros, which differ from the erased 0xFF. The checks of the memories
    // below can therefore tell a write that landed from one that stalled.
    const Bytes out_data(r.type & 0x80 ? 0 : r.length, 0);
    const TransferOutcome outcome = board.control_transfer({r.type, r.request, r.value, r.index, r.length}, out_data);
    answers.push_back(std::string(r.name) + " " + std::to_string(outcome.result));
    expected.push_back(std::string(r.name) + " " + std::to_string(serves(r.group) ? r.length : -EPIPE));
  }
  // Compares all the results in one go, so a failure shows every request that differs, by name,
  // and not just the first.
  EXPECT_EQ(answers, expected);
  // The four bytes of the RAM write, or none if the request stalled.
  EXPECT_EQ(board.ram().size(), serves(Group::ram) ? 4u : 0u);
  EXPECT_EQ(board.eeprom().contents()[0], serves(Group::eeprom) ? 0x00 : 0xFF);
  EXPECT_EQ(board.flash(FlashId::firmware).byte_at(0), serves(Group::flash) ? 0x00 : 0xFF);
  EXPECT_EQ(board.flash(FlashId::fpga).byte_at(0), serves(Group::flash) ? 0x00 : 0xFF);
}

const std::vector<Group> kCameraFirmware = {Group::ram, Group::system_id, Group::eeprom, Group::flash};

INSTANTIATE_TEST_SUITE_P(Model, IdentityAnswers,
                         ::testing::Values(IdentityCase{"CYBOOT", {Group::ram}},
                                           IdentityCase{"CYFLASH", {Group::flash}},
                                           IdentityCase{"GALEN", kCameraFirmware},
                                           IdentityCase{"HOLM", kCameraFirmware},
                                           IdentityCase{"ORVANE", kCameraFirmware}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  FaultRule rule;
  // The test's two earlier reads must succeed, so the rules for 0x72 use nth 3.
  int result;      // of the third system identifier read
  Bytes returned;  // its data
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultKinds : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultKinds, HitOnlyTheNthMatchingTransfer) {
  BoardModel board({.system_id = 0x1230});
  board.add_fault(GetParam().rule);
  // It does count for a rule that names no request, which is why any_in in the table below needs
  // nth 4 to hit the same read.
  fetch(board, 0xBC, 0x5E, 0, 1);  // another request does not count
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).in_data, (Bytes{0x30, 0x12}));
  TransferOutcome hit = fetch(board, 0x72, 0, 0, 2);
  EXPECT_EQ(hit.result, GetParam().result);
  EXPECT_EQ(hit.in_data, GetParam().returned);
  EXPECT_EQ(board.transcript().back().result, GetParam().result);
  // Without `every`, a rule fires once and then lets matching transfers through.
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, 2) << "the fourth is answered again";
}

// The short case leaves nth 3 with half of its 2 bytes, so only 0x30 arrives. The corrupt case
// flips all bits of the first byte: 0x30 ^ 0xFF = 0xCF. The any_in case names no kind and expects
// a stall, which pins the default.
INSTANTIATE_TEST_SUITE_P(
    Model, FaultKinds,
    ::testing::Values(FaultCase{"stall", {.request = 0x72, .nth = 3, .kind = FaultKind::stall}, -EPIPE, {}},
                      FaultCase{"io", {.request = 0x72, .nth = 3, .kind = FaultKind::io_error}, -EIO, {}},
                      FaultCase{"timeout", {.request = 0x72, .nth = 3, .kind = FaultKind::timeout}, -ETIMEDOUT, {}},
                      FaultCase{"gone", {.request = 0x72, .nth = 3, .kind = FaultKind::gone}, -ENODEV, {}},
                      FaultCase{"short", {.request = 0x72, .nth = 3, .kind = FaultKind::short_length}, 1, {0x30}},
                      FaultCase{"corrupt", {.request = 0x72, .nth = 3, .kind = FaultKind::corrupt}, 2, {0xCF, 0x12}},
                      FaultCase{"any_in", {.direction = Direction::in, .nth = 4}, -EPIPE, {}}));

// The read with wIndex 8 neither stalls nor counts as a match; the rule fires on the second and
// third reads with wIndex 7.
TEST(BoardModelFaults, EveryMatchingTransferFromTheNthOn) {
  BoardModel board;
  board.add_fault({.request = 0xC3, .index = 7, .nth = 2, .every = true, .kind = FaultKind::stall});
  EXPECT_EQ(fetch(board, 0xC3, 0, 7, 256).result, 256);
  EXPECT_EQ(fetch(board, 0xC3, 0, 7, 256).result, -EPIPE);
  EXPECT_EQ(fetch(board, 0xC3, 0, 8, 256).result, 256) << "other wIndex";
  EXPECT_EQ(fetch(board, 0xC3, 0, 7, 256).result, -EPIPE);
}

TEST(BoardModelFaults, CorruptWriteIsStoredDamaged) {
  BoardModel board;
  // The byte at offset 5 reaches the flash as 0x00 ^ 0xFF = 0xFF.
  board.add_fault({.request = 0xC2, .kind = FaultKind::corrupt, .corrupt_offset = 5});
  Bytes sector(256, 0x00);
  write_fw(board, 0, sector);
  sector[5] = 0xFF;  // programming 0xFF leaves the erased byte as it was
  EXPECT_EQ(read_fw(board, 0), sector);
  EXPECT_EQ(board.transcript().front().data, Bytes(256, 0x00)) << "the transcript shows what the host sent";
}

// The host sees 2 as the result, and the two bytes that were cut off leave their cells erased.
TEST(BoardModelFaults, ShortWriteStoresOnlyTheBytesThatMoved) {
  BoardModel board;
  board.add_fault({.request = 0xBA, .kind = FaultKind::short_length, .short_length = 2});
  EXPECT_EQ(send(board, kOut, 0xBA, 0x5E, 0, {1, 2, 3, 4}).result, 2);
  EXPECT_EQ(board.eeprom().read(0, 4), (Bytes{1, 2, 0xFF, 0xFF}));
}

TEST(BoardModelFaults, GoneAfterNTransfersAndAfterStart) {
  BoardModel board;
  // Two more transfers are answered; from the third on the board stays gone.
  board.set_gone_after(2);
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, 2);
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, 2);
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, -ENODEV);
  EXPECT_EQ(fetch(board, 0x72, 0, 0, 2).result, -ENODEV);

  BoardModel boot({.name = "CYBOOT", .leave_after_start = true});
  // The start request itself is answered before the board leaves.
  EXPECT_EQ(send(boot, kOut, 0xA0, 0, 0, {}).result, 0);
  EXPECT_TRUE(boot.gone());
  // A CYBOOT board still on the bus would stall this request with -EPIPE, so -ENODEV shows that
  // being gone is checked first.
  EXPECT_EQ(fetch(boot, 0x72, 0, 0, 2).result, -ENODEV);
}

}  // namespace
}  // namespace virtual_board
