// Sector primitives against the virtual board: the requests each sends, what
// it leaves in the destination, its log lines and how it counts failures.

#include "boards/utils/flash_cmd.h"

#include <chrono>
#include <climits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boards/utils/flash_busy_limit.h"
#include "boards/utils/flash_poll_pacing.h"
#include "boards/utils/flash_requests.h"
#include "boards/utils/flash_test_support.h"
#include "log/log_capture.h"
#include "usb/link_state.h"

namespace {

using flash_test::counting_bytes;
using flash_test::FlashBoardTest;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Ge;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::SizeIs;
using virtual_board::Direction;
using virtual_board::FaultKind;
using virtual_board::FaultRule;
using virtual_board::FlashTiming;
using namespace std::chrono_literals;

// The same code 0xC4 carries both the erase request, sent out, and the status read, which comes
// in. A fault rule meant for one of the two therefore has to name a direction as well as the
// request.
constexpr std::uint8_t kFx3Status = 0xC4;
constexpr std::uint8_t kFx3Read = 0xC3;
constexpr std::uint8_t kFx3Write = 0xC2;

// The expected strings are transcript lines in sending order: request type, request code, value,
// index, length asked for, and the result. The result is the number of bytes moved or a negative
// libusb error.
struct CommandSetCase {
    const char* name;
    FlashCmd commands;
    std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by name in
// failure messages, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const CommandSetCase& test_case, std::ostream* out) { *out << test_case.name; }

class CommandSetTest : public FlashBoardTest, public ::testing::WithParamInterface<CommandSetCase> {};

// Each set's codes and sector size as they reach the board: read of sector 5
// (and of 65541, whose index wraps to 5), erase of erase sector 1, write of sector 5.
TEST_P(CommandSetTest, SendsItsOwnRequests) {
    FlashCmd commands = GetParam().commands;
    // The buffer follows the set's own sector size, 256 or 4096 bytes, so one test body serves
    // every set. The two reads resize and overwrite it before the write sends it back.
    std::vector<unsigned char> data(static_cast<std::size_t>(commands.sector_size), 0x5A);
    long errors = 0;

    commands.read_sector(handle(), 5, data, errors);
    // 65541 is 0x10005 and the index field of a control transfer has 16 bits, so 0x0005 goes out.
    // The call still counts no error: a sector number past 65535 reaches a different sector
    // silently.
    commands.read_sector(handle(), 65541, data, errors);
    commands.erase_sector(handle(), 1, errors);
    commands.write_sector_over_erased(handle(), 5, data, errors);

    // Four calls give six lines, because the erase and the write are each followed by a status
    // read. The order is compared too.
    EXPECT_THAT(requests(), ElementsAreArray(GetParam().expected));
    EXPECT_EQ(errors, 0);
}

// A default FlashCmd sends the same requests as the fx3 set. The tests below rely on this when
// they pair a plain FlashCmd with the kFx3 codes in their fault rules.
INSTANTIATE_TEST_SUITE_P(
    Sets, CommandSetTest,
    ::testing::Values(
        CommandSetCase{"Default", FlashCmd{},
                       {"c0 c3 0000 0005 256 256", "c0 c3 0000 0005 256 256", "40 c4 0001 0001 0 0",
                        "c0 c4 0000 0000 1 1", "40 c2 0000 0005 256 256", "c0 c4 0000 0000 1 1"}},
        CommandSetCase{"ControllerFirmware", FlashCmd::fx3_command_set(),
                       {"c0 c3 0000 0005 256 256", "c0 c3 0000 0005 256 256", "40 c4 0001 0001 0 0",
                        "c0 c4 0000 0000 1 1", "40 c2 0000 0005 256 256", "c0 c4 0000 0000 1 1"}},
        CommandSetCase{"FpgaBitstream", FlashCmd::fpga_command_set(),
                       {"c0 c6 0000 0005 4096 4096", "c0 c6 0000 0005 4096 4096", "40 c7 0001 0001 0 0",
                        "c0 c7 0000 0000 1 1", "40 c5 0000 0005 4096 4096", "c0 c7 0000 0000 1 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the size of the destination before the read: empty has to grow, 256 fits
// already, and 10000 has to shrink to one sector.
class ReadSectorTest : public FlashBoardTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ReadSectorTest, LeavesExactlyOneSector) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(256);
    flash_memory(commands).load(3 * 256, stored);
    // The 0xAA filler is there to be noticed: a byte the read failed to replace, or a tail it
    // failed to cut off, makes the comparison with the stored sector fail.
    std::vector<unsigned char> data(GetParam(), 0xAA);
    long errors = 0;
    // The capture has to start at Trace, since the read announces itself at that level.
    // ElementsAre then matches the whole log, so an extra line fails the test as surely as a
    // missing one.
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_TRUE(commands.read_sector(handle(), 3, data, errors));

    EXPECT_EQ(data, stored);
    EXPECT_EQ(errors, 0);
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][TRACE] Read sector 3 "));
}

INSTANTIATE_TEST_SUITE_P(DestinationSizes, ReadSectorTest, ::testing::Values(0u, 256u, 10000u));

// Only a whole sector counts as read: zeros in place of what did not arrive
// could pass for data.
TEST_F(FlashBoardTest, ShortReadFailsWithZeroTail) {
    FlashCmd commands;
    const std::vector<unsigned char> stored = counting_bytes(256);
    flash_memory(commands).load(0, stored);
    // The transfer itself succeeds but moves 100 of the 256 bytes. The primitive has to compare
    // the count with the sector size to notice, as libusb reports no error here.
    board().add_fault(FaultRule{.request = kFx3Read, .kind = FaultKind::short_length, .short_length = 100});
    std::vector<unsigned char> data;
    long errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_FALSE(commands.read_sector(handle(), 0, data, errors));

    // The 100 bytes that arrived are kept and the other 156 are zero, so the destination has its
    // full size even on failure. A caller has to go by the return value, not by the size of the
    // buffer.
    std::vector<unsigned char> expected(stored.begin(), stored.begin() + 100);
    expected.resize(256, 0);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(errors, 1);
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][TRACE] Read sector 0 ", "[HAL][ERROR] Error read : sector 0 gave 100 bytes "));
}

// Shared by the read and the status tests, which each apply the fault to a fresh board and expect
// the error name inside their own log text.
struct FailureCase {
    const char* name;
    FaultRule fault;
    const char* error_name;  // nullptr: a lost board, which the operation reports, not the primitive
};

void PrintTo(const FailureCase& test_case, std::ostream* out) { *out << test_case.name; }

// In NothingMoved libusb reports success with zero bytes, so the logged name is that of a success
// although the read fails. Gone logs no error line, yet the failure is still counted.
const FailureCase kReadFailures[] = {
    {"Stall", FaultRule{.request = kFx3Read, .kind = FaultKind::stall}, "LIBUSB_ERROR_PIPE"},
    {"NothingMoved", FaultRule{.request = kFx3Read, .kind = FaultKind::short_length, .short_length = 0},
     "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
    {"Gone", FaultRule{.request = kFx3Read, .kind = FaultKind::gone}, nullptr},
};

class FailedReadTest : public FlashBoardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReadTest, CountsAndLeavesZeros) {
    FlashCmd commands;
    flash_memory(commands).load(0, counting_bytes(256));
    board().add_fault(GetParam().fault);
    std::vector<unsigned char> data(10, 0xAA);
    // Starting from 5 shows that the primitive adds to the caller's counter and does not reset it:
    // one failure gives 6. This lets one counter run through a series of calls.
    long errors = 5;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_FALSE(commands.read_sector(handle(), 0, data, errors));

    // The 10 bytes of 0xAA have become 256 zeros, so a failed read leaves neither old content nor
    // a short buffer behind.
    EXPECT_EQ(data, std::vector<unsigned char>(256, 0));
    EXPECT_EQ(errors, 6);
    std::vector<std::string> lines = {"[HAL][TRACE] Read sector 0 "};
    if (GetParam().error_name != nullptr) {
        lines.push_back(std::string("[HAL][ERROR] Error read : ") + GetParam().error_name + " ");
    }
    EXPECT_THAT(capture.lines(), ElementsAreArray(lines));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReadTest, ::testing::ValuesIn(kReadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashBoardTest, WriteTakesTheSectorAtTheOffset) {
    FlashCmd commands;
    // The source has 266 bytes, and offset 10 leaves exactly the 256 that one sector needs, the
    // smallest source accepted at this offset.
    std::vector<unsigned char> source = counting_bytes(10 + 256);
    long errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_TRUE(commands.write_sector_over_erased_offset(handle(), 7, source, 10, errors));

    // Sector 7 starts at byte 7 * 256 = 1792. It must hold source bytes 10 to 265, not the first
    // 256.
    EXPECT_EQ(flash_bytes(commands, 7 * 256, 256), std::vector<unsigned char>(source.begin() + 10, source.end()));
    // No erase request appears: the primitive writes and then waits for the status. Erasing the
    // destination first is up to the caller.
    EXPECT_THAT(requests(), ElementsAre("40 c2 0000 0007 256 256", "c0 c4 0000 0000 1 1"));
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][INFO] Write sector 7 "));
    EXPECT_EQ(errors, 0);
}

struct ShortSourceCase {
    const char* name;
    std::size_t source_size;
    unsigned long offset;
};

void PrintTo(const ShortSourceCase& test_case, std::ostream* out) { *out << test_case.name; }

class ShortSourceTest : public FlashBoardTest, public ::testing::WithParamInterface<ShortSourceCase> {};

// The length check comes before anything else, so a refused write sends no request and does not
// log its usual "Write sector" line. It still counts as one error.
TEST_P(ShortSourceTest, RefusesWithoutSending) {
    FlashCmd commands;
    std::vector<unsigned char> source = counting_bytes(GetParam().source_size);
    long errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_FALSE(commands.write_sector_over_erased_offset(handle(), 7, source, GetParam().offset, errors));

    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][ERROR] Error write : not enough datas to fill a sector "));
    EXPECT_EQ(errors, 1);
}

// OneByteShort leaves 255 bytes after the offset. OffsetBeyondEverything catches a check written
// as a sum: ULONG_MAX - 100 + 256 wraps round to 155, which is below 512 and would pass, and the
// write would then read far outside the source.
INSTANTIATE_TEST_SUITE_P(Sources, ShortSourceTest,
                         ::testing::Values(ShortSourceCase{"OneByteShort", 10 + 255, 10},
                                           ShortSourceCase{"Empty", 0, 0},
                                           ShortSourceCase{"OffsetBeyondEverything", 512, ULONG_MAX - 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashBoardTest, BusyStatusIsPolledUntilReady) {
    FlashCmd commands;
    // Two status reads answer 01, busy, and the third answers 00, so one erase takes four requests
    // in all.
    board().config().busy_polls = 2;
    long errors = 0;

    commands.erase_sector(handle(), 0, errors);

    std::vector<std::string> lines;
    // The lines are formatted here rather than taken from requests(), because this format ends
    // with the data byte that tells busy from ready. A dash stands where a transfer carried no
    // data.
    for (const auto& entry : board().transcript()) {
        lines.push_back(virtual_board::format_transcript_line(entry));
    }
    EXPECT_THAT(lines, ElementsAre("40 c4 0001 0000 0 0 -", "c0 c4 0000 0000 1 1 01", "c0 c4 0000 0000 1 1 01",
                                   "c0 c4 0000 0000 1 1 00"));
    EXPECT_EQ(errors, 0);
}

// Each rule is limited to the inward direction so that it hits the status read and not an erase.
// Each entry also needs an error name, because the test appends it to a string without checking
// for nullptr.
const FailureCase kStatusFailures[] = {
    {"Stall", FaultRule{.request = kFx3Status, .direction = Direction::in, .kind = FaultKind::stall},
     "LIBUSB_ERROR_PIPE"},
    {"NothingMoved",
     FaultRule{.request = kFx3Status, .direction = Direction::in, .kind = FaultKind::short_length, .short_length = 0},
     "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
};

class FailedStatusTest : public FlashBoardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStatusTest, EndsTheWait) {
    FlashCmd commands;
    // With a busy answer still pending, a wait that took the failed read for "busy" would have to
    // ask again. The single request counted below shows that the failure itself ends the wait.
    board().config().busy_polls = 1;
    board().add_fault(GetParam().fault);
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_FALSE(commands.wait_for_status(handle()));

    EXPECT_EQ(requests().size(), 1u);
    EXPECT_THAT(capture.lines(),
                ElementsAre(std::string("[HAL][ERROR] Error reading status : ") + GetParam().error_name + " "));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedStatusTest, ::testing::ValuesIn(kStatusFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A flash that never stops answering busy after an erase: the wait ends at the
// limit, and the board is lost for good, so that no operation goes on sending to it.
TEST_F(FlashBoardTest, FlashBusyBeyondTheLimitIsWedged) {
    FlashCmd commands;
    board().config().busy_polls = INT_MAX;
    // The limit is not tied to this board or handle, so it has to be put back. That happens right
    // after the erase and before the first check, so that an early return from ASSERT_GE cannot
    // leave 200 ms in force for later tests. Zero restores the default.
    set_flash_busy_limit_ms(200);
    long errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    const auto start = std::chrono::steady_clock::now();
    commands.erase_sector(handle(), 0, errors);
    const auto waited = std::chrono::steady_clock::now() - start;
    set_flash_busy_limit_ms(0);

    EXPECT_EQ(errors, 1);
    // The lower bound shows that the wait did not give up early. The upper one leaves room for a
    // slow machine but stays far below the default of 30 s, so it also shows that the setting took
    // effect.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(usb::link_loss(handle()), usb::LinkLoss::flash_busy);
    // The erase counts one error but logs none: the loss is recorded on the handle, for the
    // operation above to report.
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][TRACE] Erase sector 0 "));
    const auto& sent = board().transcript();
    // ASSERT rather than EXPECT, since front() on an empty transcript would be undefined
    // behaviour.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(virtual_board::format_transcript_line(sent.front()), "40 c4 0001 0000 0 0 -");
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(virtual_board::format_transcript_line(sent[i]), "c0 c4 0000 0000 1 1 01");
    }

    // The count is taken before the next calls. Both must then fail without adding a transfer,
    // which shows that the loss recorded on the handle is checked before sending. The read still
    // logs its trace line.
    const std::size_t polls = sent.size();
    std::vector<unsigned char> data;
    EXPECT_FALSE(commands.read_sector(handle(), 0, data, errors));
    EXPECT_FALSE(commands.wait_for_status(handle()));
    EXPECT_EQ(board().transcript().size(), polls);
    EXPECT_THAT(capture.lines(), ElementsAre("[HAL][TRACE] Erase sector 0 ", "[HAL][TRACE] Read sector 0 "));
}

TEST(FlashBusyLimit, IsThirtySecondsUnlessSetAndNamedInTheLossText) {
    EXPECT_EQ(flash_busy_limit_ms(), 30000u);
    EXPECT_EQ(describe_flash_link_loss(usb::LinkLoss::flash_busy), "the flash stayed busy for more than 30 s");
    // The text is built from the limit in force when it is asked for, and the unit follows the
    // value: 30000 reads as "30 s" and 250 as "250 ms".
    set_flash_busy_limit_ms(250);
    EXPECT_EQ(describe_flash_link_loss(usb::LinkLoss::flash_busy), "the flash stayed busy for more than 250 ms");
    set_flash_busy_limit_ms(0);
    EXPECT_EQ(flash_busy_limit_ms(), 30000u);
    EXPECT_EQ(describe_flash_link_loss(usb::LinkLoss::unplugged), "the board was unplugged or reset");
    EXPECT_EQ(describe_flash_link_loss(usb::LinkLoss::no_answer), "the board stopped answering");
}

// The two flags choose which half of the erase fails, the request or the status read after it, and
// "added" is how far the error counter should move.
struct EraseCase {
    const char* name;
    bool erase_fails;
    bool status_fails;
    long added;
    std::vector<std::string> lines;
};

void PrintTo(const EraseCase& test_case, std::ostream* out) { *out << test_case.name; }

class EraseTest : public FlashBoardTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseTest, CountsEachFailure) {
    FlashCmd commands;
    if (GetParam().erase_fails) {
        // Erase and status share one request code, so the direction alone decides which of the two
        // stalls. Both rules can be active at once.
        board().add_fault(FaultRule{.request = kFx3Status, .direction = Direction::out, .kind = FaultKind::stall});
    }
    if (GetParam().status_fails) {
        board().add_fault(FaultRule{.request = kFx3Status, .direction = Direction::in, .kind = FaultKind::stall});
    }
    long errors = 3;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    commands.erase_sector(handle(), 2, errors);

    EXPECT_EQ(errors, 3 + GetParam().added);
    EXPECT_THAT(capture.lines(), ElementsAreArray(GetParam().lines));
    // The status is awaited whether or not the erase request went through.
    EXPECT_EQ(requests().size(), 2u);
}

// A refused erase is logged as a warning and a failed status read as an error, but each adds one
// to the counter. When both fail, the caller sees two errors for a single erase.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, EraseTest,
    ::testing::Values(
        EraseCase{"Succeeds", false, false, 0, {"[HAL][TRACE] Erase sector 2 "}},
        EraseCase{"EraseFails", true, false, 1,
                  {"[HAL][TRACE] Erase sector 2 ", "[HAL][WARNING] Error erase : LIBUSB_ERROR_PIPE "}},
        EraseCase{"StatusFails", false, true, 1,
                  {"[HAL][TRACE] Erase sector 2 ", "[HAL][ERROR] Error reading status : LIBUSB_ERROR_PIPE "}},
        EraseCase{"BothFail", true, true, 2,
                  {"[HAL][TRACE] Erase sector 2 ", "[HAL][WARNING] Error erase : LIBUSB_ERROR_PIPE ",
                   "[HAL][ERROR] Error reading status : LIBUSB_ERROR_PIPE "}}),
    [](const auto& info) { return std::string(info.param.name); });

// The return value says whether the sector's data went out, not whether the flash was seen to
// finish. A failed status read shows up in the error counter alone, so a caller has to look at
// both.
TEST_F(FlashBoardTest, WriteWhoseStatusFailsStillSucceeds) {
    FlashCmd commands;
    board().add_fault(FaultRule{.request = kFx3Status, .direction = Direction::in, .kind = FaultKind::stall});
    std::vector<unsigned char> source = counting_bytes(256);
    long errors = 0;

    EXPECT_TRUE(commands.write_sector_over_erased_offset(handle(), 1, source, 0, errors));

    EXPECT_EQ(errors, 1);
    EXPECT_EQ(flash_bytes(commands, 256, 256), source);
}

TEST_F(FlashBoardTest, FailedWriteIsNotFollowedByAStatusWait) {
    FlashCmd commands;
    board().add_fault(FaultRule{.request = kFx3Write, .kind = FaultKind::io_error});
    std::vector<unsigned char> source = counting_bytes(256);
    long errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    EXPECT_FALSE(commands.write_sector_over_erased(handle(), 1, source, errors));

    EXPECT_EQ(errors, 1);
    // The -5 in the result field is LIBUSB_ERROR_IO. After a failed write there is nothing to wait
    // for, so no status request follows, unlike the erase, which waits in either case.
    EXPECT_THAT(requests(), ElementsAre("40 c2 0000 0001 256 -5"));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[HAL][INFO] Write sector 1 ", "[HAL][ERROR] Error write : LIBUSB_ERROR_IO "));
}

// A twentieth of 999 us is just under 50 us and gives no pause, while 1 ms gives exactly 50 us.
// Beyond that the pause grows with the wait, 7.5 ms after 150 ms and 1.5 s after 30 s, so the end
// of busy is noticed at most about 5% late.
TEST(PollPacing, ATwentiethOfTheTimeWaitedOnceThatOutlastsTheTimerSlack) {
    EXPECT_EQ(pause_between_polls(0us), 0us);
    EXPECT_EQ(pause_between_polls(999us), 0us);
    EXPECT_EQ(pause_between_polls(1ms), 50us);
    EXPECT_EQ(pause_between_polls(150ms), 7500us);
    EXPECT_EQ(pause_between_polls(30s), 1500ms);
}

struct PacedCase {
    const char* name;
    FlashCmd commands;
    FlashTiming timing;
    int sectors;                     // written from sector 0
    std::chrono::microseconds busy;  // of the erases and the sector writes
    int most_first_erase;            // no busy time of its kind to go by yet
    int most_first_write;            // likewise
    int most_later;                  // each erase and write after the first of its kind
    int most_late_percent;           // of the busy time, the end of busy seen late
};

void PrintTo(const PacedCase& test_case, std::ostream* out) { *out << test_case.name; }

class PacedPollTest : public flash_test::TimedFlashBoardTest, public ::testing::WithParamInterface<PacedCase> {
protected:
    static double mean(const std::vector<int>& counts) {
        return static_cast<double>(std::accumulate(counts.begin(), counts.end(), 0)) /
               static_cast<double>(counts.size());
    }
    static std::vector<int> after_the_first(const std::vector<int>& counts) {
        return std::vector<int>(counts.begin() + 1, counts.end());
    }
};

// Polled back to back at 0.15 ms a request, a 150 ms erase would cost a
// thousand status requests, one of 2 s over thirteen thousand. A chip that
// repeats itself is asked about twice a wait once its time is known.
TEST_P(PacedPollTest, FewRequestsPerWaitAndTheEndOfBusySeenInTime) {
    FlashCmd commands = GetParam().commands;
    const int sectors = GetParam().sectors;
    time_flash(GetParam().timing);
    int errors = 0;
    Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);

    const auto image = counting_bytes(static_cast<std::size_t>(sectors * commands.sector_size));
    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    // The same requests in the same order; only the number of status requests differs.
    const std::string status = flash_test::status_request(commands);
    auto all_but_status = [&](std::vector<std::string> lines) {
        std::erase(lines, status);
        return lines;
    };
    EXPECT_EQ(all_but_status(requests()), all_but_status(flash_test::image_run(commands, 0, sectors)));
    const StatusPolls polls = status_polls(commands);
    const int per_erase = commands.erase_sector_size / commands.sector_size;
    ASSERT_THAT(polls.after_erase, SizeIs((sectors + per_erase - 1) / per_erase));
    ASSERT_THAT(polls.after_write, SizeIs(sectors));
    EXPECT_THAT(polls.after_erase[0], AllOf(Ge(2), Le(GetParam().most_first_erase)));
    EXPECT_THAT(polls.after_write[0], AllOf(Ge(2), Le(GetParam().most_first_write)));
    EXPECT_THAT(after_the_first(polls.after_erase), Each(AllOf(Ge(1), Le(GetParam().most_later))));
    EXPECT_THAT(after_the_first(polls.after_write), Each(AllOf(Ge(1), Le(GetParam().most_later))));
    const virtual_board::BoardTime& time = board().board_time();
    EXPECT_EQ(time.busy, GetParam().busy);
    EXPECT_LE(time.late * 100, time.busy * GetParam().most_late_percent) << "late by " << time.late.count() << " ns";
    EXPECT_EQ(time.transfers, static_cast<long>(board().transcript().size()) * virtual_board::control_transfer_time);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, PacedPollTest,
    ::testing::Values(
        // Two erase sectors: the second erase, and every write after the first,
        // timed by what the first showed.
        PacedCase{"FpgaTypical", FlashCmd::fpga_command_set(), FlashTiming::typical, 32, 2 * 150ms + 32 * 6400us, 16,
                  12, 2, 3},
        PacedCase{"FpgaMax", FlashCmd::fpga_command_set(), FlashTiming::max, 32, 2 * 2000ms + 32 * 48ms, 70, 50, 2, 3},
        // One erase, the first of its kind, its end seen at the pacing for a
        // chip slower than any seen; 256-byte writes, whose 0.4 ms a request's
        // own 0.15 ms divides coarsely.
        PacedCase{"FirmwareTypical", FlashCmd::fx3_command_set(), FlashTiming::typical, 16, 150ms + 16 * 400us, 16, 4,
                  3, 5},
        PacedCase{"FirmwareMax", FlashCmd::fx3_command_set(), FlashTiming::max, 16, 2000ms + 16 * 3ms, 70, 20, 2, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A chip that does not repeat itself: each erase, and each page of a sector
// write, busy between the typical time and twice it, now and then up to the
// maximum. Its range learned, the requests come across it: more of them than
// for a chip that repeats itself, for its end to be seen as soon.
TEST_F(PacedPollTest, AVariedChipCostsFewRequestsPerWait) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    time_flash(FlashTiming::varied);
    int errors = 0;
    constexpr int blocks = 32;
    const auto image = counting_bytes(blocks * 65536);

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 0, image.size()), image);
    const StatusPolls polls = status_polls(commands);
    ASSERT_THAT(polls.after_erase, SizeIs(blocks));
    ASSERT_THAT(polls.after_write, SizeIs(blocks * 16));
    EXPECT_LE(mean(after_the_first(polls.after_erase)), 12.0);
    EXPECT_LE(mean(after_the_first(polls.after_write)), 4.0);
    // Spread over twice its shortest, a busy time is seen later than one that
    // repeats itself for as few requests: 3.1% of the busy time here.
    const virtual_board::BoardTime& time = board().board_time();
    EXPECT_LE(time.late * 20, time.busy) << "late by " << time.late.count() << " ns";
}

struct UntimedCase {
    const char* name;
    int busy_polls;  // busy answers after each erase and write, however soon the next request comes
};

void PrintTo(const UntimedCase& test_case, std::ostream* out) { *out << test_case.name; }

class UntimedPollTest : public flash_test::TimedFlashBoardTest, public ::testing::WithParamInterface<UntimedCase> {};

// A board whose status is ready at once, or after a few answers however soon
// they are asked for (the emulated board of most tests, or firmware that waits
// for the chip itself), is never waited for: the poller's clock moves only by
// the requests' own time. A first request at the datasheet's typical time
// would sleep 131 ms for the first erase of every run.
TEST_P(UntimedPollTest, ABoardThatIsNotBusyForATimeCostsNoSleep) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    time_flash(FlashTiming::none);
    board().config().busy_polls = GetParam().busy_polls;
    int errors = 0;
    const auto image = counting_bytes(2 * 65536);

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    const StatusPolls polls = status_polls(commands);
    EXPECT_THAT(polls.after_erase, Each(GetParam().busy_polls + 1));
    EXPECT_THAT(polls.after_write, Each(GetParam().busy_polls + 1));
    EXPECT_EQ(config().clock->now(),
              static_cast<long>(board().transcript().size()) * virtual_board::control_transfer_time);
}

INSTANTIATE_TEST_SUITE_P(Boards, UntimedPollTest,
                         ::testing::Values(UntimedCase{"ReadyAtOnce", 0}, UntimedCase{"BusyOnce", 1},
                                           UntimedCase{"BusyTwice", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the last erase or write took is only a guess at the next: a chip far
// slower than that is still polled until it is ready, and every sector it
// then holds is the image. A poll that ended the wait early would leave the
// next write to a deaf flash.
TEST_F(PacedPollTest, AChipSlowerThanTheLastBusyTimeIsAwaited) {
    FlashCmd commands = FlashCmd::fpga_command_set();
    time_flash(FlashTiming::max);
    record_busy_time(BusyKind{commands.erase_request, typical_erase_busy, 30}, 1ms);
    record_busy_time(BusyKind{commands.write_request, typical_page_busy * 16, 80}, 100us);
    int errors = 0;
    const auto image = counting_bytes(4 * 4096);

    EXPECT_EQ(commands.flash(handle(), image, 0, -1, &errors), 0);

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(flash_bytes(commands, 0, image.size()), image);
    const StatusPolls polls = status_polls(commands);
    for (int n : polls.after_erase) std::printf("E%d ", n);
    for (int n : polls.after_write) std::printf("W%d ", n);
    std::printf("late %ld busy %ld\n", (long)board().board_time().late.count(), (long)board().board_time().busy.count());
    EXPECT_THAT(polls.after_erase, ElementsAre(Ge(20)));
    EXPECT_THAT(polls.after_write[0], Ge(10));
    const virtual_board::BoardTime& time = board().board_time();
    EXPECT_LE(time.late * 20, time.busy) << "late by " << time.late.count() << " ns";
}

// The last two fields differ on purpose: what the host reads back over USB can be 0xFF even though
// the flash holds the right data.
struct PollSkipCase {
    const char* name;
    bool poll_after_erase;
    bool poll_after_write;
    bool read_back_matches;  // else it reads 0xFF
    bool flash_holds_sector;  // else the sector stays erased
};

void PrintTo(const PollSkipCase& test_case, std::ostream* out) { *out << test_case.name; }

class PollSkipTest : public flash_test::TimedFlashBoardTest, public ::testing::WithParamInterface<PollSkipCase> {};

// A flash chip ignores everything but the status read until its erase or write
// is done: a host that goes on without polling loses its write, or reads
// 0xFF where its sector is.
TEST_P(PollSkipTest, OnlyAHostThatPollsReadsItsSectorBack) {
    FlashCmd commands = FlashCmd::fx3_command_set();
    time_flash(FlashTiming::typical);
    // Sector 1 starts out with other data, so that the erase leaves a visible trace. It lies
    // inside erase sector 0, which is why erasing 0 clears it.
    flash_memory(commands).load(256, counting_bytes(256, 9));
    std::vector<unsigned char> sector = counting_bytes(256);
    const std::vector<unsigned char> erased(256, 0xFF);
    long errors = 0;

    if (GetParam().poll_after_erase) {
        commands.erase_sector(handle(), 0, errors);
    } else {
        // The bare request returns as soon as USB has accepted it, with the flash still busy
        // erasing. The primitive above would also have waited for the status.
        EXPECT_EQ(flash_requests::erase_sector(handle(), commands, 0), 0);
    }
    if (GetParam().poll_after_write) {
        EXPECT_TRUE(commands.write_sector_over_erased(handle(), 1, sector, errors));
    } else {
        EXPECT_EQ(flash_requests::write_sector(handle(), commands, 1, sector.data()), 256);
    }
    std::vector<unsigned char> read_back;
    // The read succeeds in each case, even from a busy flash, so neither its return value nor the
    // error counter can reveal a skipped poll. The content has to be compared.
    EXPECT_TRUE(commands.read_sector(handle(), 1, read_back, errors));

    EXPECT_EQ(errors, 0) << "every request succeeded on USB";
    EXPECT_EQ(read_back, GetParam().read_back_matches ? sector : erased);
    // This looks at the simulated memory itself, which separates a write that was lost from one
    // that was merely read too early.
    EXPECT_EQ(flash_bytes(commands, 256, 256), GetParam().flash_holds_sector ? sector : erased);
}

// Without the poll after the write, the read meets a busy flash and gets 0xFF, though the sector
// arrives intact. Without the poll after the erase, the write is ignored; its own status wait then
// outlasts the erase, and the read truthfully returns an erased sector.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PollSkipTest,
    ::testing::Values(PollSkipCase{"PollsAfterEach", true, true, true, true},
                      PollSkipCase{"SkipsThePollAfterTheWrite", true, false, false, true},
                      PollSkipCase{"SkipsThePollAfterTheErase", false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
