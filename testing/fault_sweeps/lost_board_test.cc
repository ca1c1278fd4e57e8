// A board lost in the middle of an operation, run after run of the shipped updater:
// a flash that never stops answering busy, and a board unplugged at sampled transfers
// of a flash as large as the FPGA flash. Each run must end at once with status 1, one
// report of what happened, and no request after the loss.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/run_checks.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using virtual_board::lines_of;

// The flash answers busy for ever; the updater's limit is shortened for the test.
constexpr int kBusyLimitMs = 300;

struct BusyCase {
    OperationId operation;
    std::string line;  // the one report, on standard error
};

void PrintTo(const BusyCase& test_case, std::ostream* out) { *out << name_of(test_case.operation); }

class FlashStayingBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(FlashStayingBusy, EndsTheRunWithStatusOne) {
    const Operation operation = make_operation(GetParam().operation);
    const BoardBench bench(operation.before);
    std::vector<std::string> board;
    for (std::size_t i = 0; i < operation.board_options.size(); ++i) {
        if (operation.board_options[i] == "--busy") {
            ++i;
        } else {
            board.push_back(operation.board_options[i]);
        }
    }
    board.insert(board.end(), {"--busy", "2147483647"});

    const UpdaterRun run =
        bench.run(board, resolved_arguments(operation, bench),
                  std::chrono::milliseconds(kBusyLimitMs) + std::chrono::seconds(5),
                  {"env", "LUMORA_FLASH_BUSY_LIMIT_MS=" + std::to_string(kBusyLimitMs)});

    EXPECT_THAT(broken_promises(operation, run), IsEmpty());
    EXPECT_EQ(run.process.exit_status, 1);
    EXPECT_THAT(lines_of(run.process.err), Contains(GetParam().line));
    // The last request was a status poll answered busy: nothing followed the wedge.
    ASSERT_FALSE(run.transcript.empty());
    const Transfer& last = run.transcript.back();
    EXPECT_TRUE(last.is_in() && last.length == 1 && last.data == "01")
        << "last transfer: " << static_cast<int>(last.request) << " " << last.data;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FlashStayingBusy,
    ::testing::Values(BusyCase{OperationId::fpga_flash,
                               "[HAL][ERROR] Flashing stopped at sector 0, 0 of 17 sectors written: the flash stayed "
                               "busy for more than 300 ms"},
                      BusyCase{OperationId::firmware_flash,
                               "[HAL][ERROR] Flashing stopped at sector 0, 0 of 4 sectors written: the flash stayed "
                               "busy for more than 300 ms"},
                      BusyCase{OperationId::serial_to_flash_record,
                               "[HAL][ERROR] Serial record writing stopped at sector 592, 0 of 16 sectors written: "
                               "the flash stayed busy for more than 300 ms"}),
    [](const auto& info) { return std::string(name_of(info.param.operation)); });

// The FPGA image fills the flash: 256 erase sectors of 16 sectors each. Each erase
// sector takes 50 transfers: erase, status, then per sector write, status, read-back.
constexpr int kSectorsPerErase = 16;
constexpr int kTransfersPerEraseSector = 2 + 3 * kSectorsPerErase;
constexpr int kTransfers = 256 * kTransfersPerEraseSector;

enum class Step { erase, erase_status, write, write_status, read };

struct Position {
    int erase_sector;
    int sector;  // of the write, status or read; the first of the erase sector otherwise
    Step step;
};

// Transfer k (from 1) of a clean run.
Position position_of(int k) {
    const int erase_sector = (k - 1) / kTransfersPerEraseSector;
    const int within = (k - 1) % kTransfersPerEraseSector;
    const int first = erase_sector * kSectorsPerErase;
    if (within < 2) {
        return {erase_sector, first, within == 0 ? Step::erase : Step::erase_status};
    }
    const Step steps[] = {Step::write, Step::write_status, Step::read};
    return {erase_sector, first + (within - 2) / 3, steps[(within - 2) % 3]};
}

bool is_expected(const Transfer& transfer, const Position& at) {
    switch (at.step) {
    case Step::erase:
        return transfer.request_type == 0x40 && transfer.request == 0xC7 && transfer.value == 1 &&
               transfer.index == at.erase_sector;
    case Step::erase_status:
    case Step::write_status: return transfer.request_type == 0xC0 && transfer.request == 0xC7 && transfer.length == 1;
    case Step::write: return transfer.request_type == 0x40 && transfer.request == 0xC5 && transfer.index == at.sector;
    case Step::read: return transfer.request_type == 0xC0 && transfer.request == 0xC6 && transfer.index == at.sector;
    }
    return false;
}

// "Write sector N" is logged right before the write of sector N.
int write_lines_before_loss(const Position& at) { return at.step == Step::erase || at.step == Step::erase_status ? at.sector : at.sector + 1; }

constexpr const char* kEndMark = "updater ended";
constexpr std::chrono::seconds kLimitAfterLoss{1};
constexpr std::size_t kMostLinesAfterLoss = 3;

struct UnplugCase {
    const char* name;
    int transfer;  // the first transfer that finds the board gone
};

void PrintTo(const UnplugCase& test_case, std::ostream* out) { *out << test_case.name; }

class UnplugDuringWholeFlash : public ::testing::TestWithParam<UnplugCase> {};

// Lines before the loss are the start of a clean run: up to "Size to flash", then one
// "Write sector" line per sector begun. What follows is the report of the loss.
TEST_P(UnplugDuringWholeFlash, EndsWithinASecondWithAFewLines) {
    const Operation operation = make_operation(OperationId::fpga_flash_whole);
    const BoardBench bench(operation.before);
    const int k = GetParam().transfer;
    std::vector<std::string> board = operation.board_options;
    board.insert(board.end(), {"--gone-after", std::to_string(k - 1)});
    // The shell marks on standard error when the updater has ended, and keeps its status.
    const std::vector<std::string> marking = {"sh", "-c", std::string("\"$@\"; s=$?; echo '") + kEndMark + "' >&2; exit $s",
                                              "sh"};

    const UpdaterRun run = bench.run(board, resolved_arguments(operation, bench), std::chrono::seconds(120), marking);

    ASSERT_THAT(broken_promises(operation, run), IsEmpty()) << run.process.err.substr(0, 2000);
    EXPECT_EQ(run.process.exit_status, 1);
    ASSERT_EQ(run.transcript.size(), static_cast<std::size_t>(k)) << "requests after the loss";
    const Position at = position_of(k);
    EXPECT_TRUE(is_expected(run.transcript.back(), at)) << "transfer " << k << " is not where the arithmetic put it";
    EXPECT_EQ(run.transcript.back().result, -19);

    const std::vector<std::string> lines = lines_of(run.process.err);
    ASSERT_EQ(lines.size(), run.process.err_line_times.size());
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), kEndMark);
    const auto size_line = std::find(lines.begin(), lines.end(), "[HAL][INFO] Size to flash 16777216 ");
    ASSERT_NE(size_line, lines.end());
    const auto before_loss = static_cast<std::size_t>(size_line - lines.begin()) + 1;
    const int writes = write_lines_before_loss(at);
    ASSERT_GE(lines.size(), before_loss + static_cast<std::size_t>(writes) + 1);
    for (int sector = 0; sector < writes; ++sector) {
        ASSERT_EQ(lines[before_loss + static_cast<std::size_t>(sector)],
                  "[HAL][INFO] Write sector " + std::to_string(sector) + " ");
    }
    const std::size_t last_before = before_loss + static_cast<std::size_t>(writes) - 1;
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(last_before) + 1, lines.end() - 1);
    EXPECT_LE(after.size(), kMostLinesAfterLoss) << ::testing::PrintToString(after);
    const int written = at.sector;
    EXPECT_THAT(after, Contains("[HAL][ERROR] Flashing stopped at sector " + std::to_string(written) + ", " +
                                std::to_string(written) + " of 4096 sectors written: the board was unplugged or reset"));
    const auto ended_after = run.process.err_line_times.back() - run.process.err_line_times[last_before];
    EXPECT_LE(ended_after, kLimitAfterLoss)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count() << " ms after the loss";
}

INSTANTIATE_TEST_SUITE_P(Transfers, UnplugDuringWholeFlash,
                         ::testing::Values(UnplugCase{"FirstErase", 1}, UnplugCase{"FirstWrite", 3},
                                           UnplugCase{"FirstWriteStatus", 4}, UnplugCase{"FirstReadBack", 5},
                                           UnplugCase{"SecondErase", kTransfersPerEraseSector + 1},
                                           UnplugCase{"Middle", kTransfers / 2},
                                           UnplugCase{"LastReadBack", kTransfers}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault_sweeps
