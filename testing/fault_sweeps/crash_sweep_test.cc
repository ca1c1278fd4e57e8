// The bytes an FPGA flash keeps past its image survive a crash: the image ends
// in erase block 37, before the serial record's sector 600, so the record is
// in the kept tail (sectors 597 to 607). The shipped updater is killed with
// SIGKILL at every transfer of that block, and separately the board is
// unplugged at every transfer of it; then, the board plugged in again as the
// cut left it, --restore is run with the journal left, if any. At every cut
// point the tail, serial record included, must read back as before, and no
// journal may be left once a run completed.
//
// So that each run reaches block 37 in a few hundred reads rather than 1,850
// transfers, blocks 0 to 36 hold the image already and the runs flash with
// --skip-unchanged: block 37 is rewritten as any flash rewrites a block
// (its tail read twice, journaled, erased, written back). A few cut points of
// a plain flash show the same of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::IsEmpty;

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSector = 4096;
constexpr std::size_t kRecordBlock = 37;
constexpr std::size_t kRecordSector = 600;
// The image: blocks 0 to 36 and the first 5 sectors of block 37.
constexpr std::size_t kImageSectors = kRecordBlock * 16 + 5;
constexpr std::size_t kTailBegin = kImageSectors * kSector;
constexpr std::size_t kTailEnd = (kRecordBlock + 1) * kBlock;

enum class Cut { sigkill, unplug };

struct Sweep {
    BoardMemories before;
    Bytes image;
    Bytes tail;  // sectors 597 to 607 as they were
};

Sweep make_sweep(bool image_there_already) {
    Sweep sweep{.before = blank_memories(), .image = pattern_bytes(kImageSectors * kSector, 77), .tail = {}};
    const Bytes old = pattern_bytes(kTailEnd + kBlock, 78);
    std::copy(old.begin(), old.end(), sweep.before.fpga_flash.begin());
    if (image_there_already) {
        std::copy(sweep.image.begin(), sweep.image.begin() + kRecordBlock * kBlock, sweep.before.fpga_flash.begin());
    }
    sweep.tail.assign(old.begin() + kTailBegin, old.begin() + kTailEnd);
    return sweep;
}

// Whether a transfer is one of block 37's: a read or write of its sectors, or its erase.
bool of_record_block(const Transfer& transfer) {
    if (transfer.request == 0xC7 && !transfer.is_in()) {
        return transfer.index == kRecordBlock;
    }
    return (transfer.request == 0xC5 || transfer.request == 0xC6) && transfer.index / 16 == kRecordBlock;
}

std::vector<std::string> journals_in(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        paths.push_back(entry.path().string());
    }
    return paths;
}

struct CutOutcome {
    std::vector<std::string> broken;  // what did not hold
    bool journal_left = false;
};

class CrashSweep {
public:
    explicit CrashSweep(bool image_there_already)
        : sweep_(make_sweep(image_there_already)), bench_(sweep_.before),
          arguments_({"--usb-fpga", bench_.input("image.bin", sweep_.image), "-q"}) {
        if (image_there_already) {
            arguments_.push_back("--skip-unchanged");
        }
    }

    // The transfers of a run that nothing cuts, numbered from 1, that are
    // block 37's: from its first to the run's last. What the run must leave.
    std::pair<int, int> record_block_transfers(std::vector<std::string>& broken) const {
        const UpdaterRun run = bench_.run({"--board", "HOLM"}, arguments_);
        if (run.process.exit_status != 0 || !run.saved) {
            broken.push_back("the run without a cut ended with status " + std::to_string(run.process.exit_status) +
                             (run.saved ? ": " : ", its board unsaved: ") + run.process.err);
            return {0, 0};
        }
        if (!journals_in(run.state_folder).empty()) {
            broken.push_back("the run without a cut left a journal");
        }
        const auto first = std::find_if(run.transcript.begin(), run.transcript.end(), of_record_block);
        check_tail(run.after.fpga_flash.bytes(), "the run without a cut", broken);
        return {static_cast<int>(first - run.transcript.begin()) + 1, static_cast<int>(run.transcript.size())};
    }

    CutOutcome cut_at(Cut cut, int transfer) const {
        const std::string where = std::string(cut == Cut::sigkill ? "SIGKILL" : "unplugged") + " at transfer " +
                                  std::to_string(transfer);
        const std::vector<std::string> board =
            cut == Cut::sigkill
                ? std::vector<std::string>{"--board", "HOLM", "--fault",
                                           "kind=signal,signal=9,nth=" + std::to_string(transfer)}
                : std::vector<std::string>{"--board", "HOLM", "--gone-after", std::to_string(transfer - 1)};
        const UpdaterRun run = bench_.run(board, arguments_);
        CutOutcome outcome;
        const int expected_status = cut == Cut::sigkill ? 128 + 9 : 1;
        if (run.process.exit_status != expected_status || !run.saved) {
            outcome.broken.push_back(where + ": status " + std::to_string(run.process.exit_status) + ", " +
                                     run.process.err);
            return outcome;
        }
        const std::vector<std::string> journals = journals_in(run.state_folder);
        if (journals.size() > 1) {
            outcome.broken.push_back(where + ": more than one journal");
            return outcome;
        }
        if (journals.empty()) {
            check_tail(run.after.fpga_flash.bytes(), where, outcome.broken);
            return outcome;
        }
        outcome.journal_left = true;
        if (cut == Cut::unplug && run.process.err.find("--restore " + journals.front()) == std::string::npos) {
            outcome.broken.push_back(where + ": no line names the journal: " + run.process.err);
        }
        restore(run, journals.front(), where, outcome.broken);
        return outcome;
    }

private:
    // The board plugged in again as the cut left it, and the journal restored.
    void restore(const UpdaterRun& cut_run, const std::string& journal, const std::string& where,
                 std::vector<std::string>& broken) const {
        BoardMemories left = sweep_.before;
        const auto flash = cut_run.after.fpga_flash.bytes();
        std::copy(flash.begin(), flash.end(), left.fpga_flash.begin());
        const BoardBench again(left);
        const UpdaterRun run = again.run({"--board", "HOLM"}, {"--restore", journal, "-q"});
        if (run.process.exit_status != 0 || !run.saved) {
            broken.push_back(where + ": the restore failed: " + run.process.err);
            return;
        }
        if (std::filesystem::exists(journal)) {
            broken.push_back(where + ": the restore left its journal");
        }
        check_tail(run.after.fpga_flash.bytes(), where + ", then restored", broken);
    }

    void check_tail(std::span<const std::uint8_t> flash, const std::string& where,
                    std::vector<std::string>& broken) const {
        if (flash.size() < kTailEnd) {
            broken.push_back(where + ": no flash saved");
            return;
        }
        const auto tail = flash.subspan(kTailBegin, kTailEnd - kTailBegin);
        if (!std::equal(tail.begin(), tail.end(), sweep_.tail.begin())) {
            const auto record = kRecordSector * kSector - kTailBegin;
            const bool record_kept = std::equal(tail.begin() + static_cast<std::ptrdiff_t>(record),
                                                tail.begin() + static_cast<std::ptrdiff_t>(record + 8),
                                                sweep_.tail.begin() + static_cast<std::ptrdiff_t>(record));
            broken.push_back(where + ": the kept tail differs" + (record_kept ? "" : ", the serial record too"));
        }
    }

    Sweep sweep_;
    BoardBench bench_;
    std::vector<std::string> arguments_;
};

// Each cut point on one of a few threads: a run and its restore take a fraction of a second.
struct SweepCounts {
    int cuts = 0;
    int journals = 0;
    std::vector<std::string> broken;
};

SweepCounts sweep_cuts(const CrashSweep& sweep, Cut cut, const std::vector<int>& transfers) {
    SweepCounts counts;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < transfers.size(); i = next++) {
            const CutOutcome outcome = sweep.cut_at(cut, transfers[i]);
            const std::lock_guard<std::mutex> lock(mutex);
            ++counts.cuts;
            counts.journals += outcome.journal_left ? 1 : 0;
            counts.broken.insert(counts.broken.end(), outcome.broken.begin(), outcome.broken.end());
        }
    };
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i) {
        threads.emplace_back(work);
    }
    threads.clear();
    return counts;
}

std::vector<int> every(std::pair<int, int> range) {
    std::vector<int> transfers;
    for (int k = range.first; k <= range.second; ++k) {
        transfers.push_back(k);
    }
    return transfers;
}

void PrintTo(Cut cut, std::ostream* out) { *out << (cut == Cut::sigkill ? "SIGKILL" : "unplug"); }

class CrashSweepTest : public ::testing::TestWithParam<Cut> {};

TEST_P(CrashSweepTest, EveryTransferOfTheRecordsBlockKeepsTheTail) {
    const CrashSweep sweep(true);
    std::vector<std::string> broken;
    const auto range = sweep.record_block_transfers(broken);
    ASSERT_THAT(broken, IsEmpty());
    // Its first read, the tail read twice, the erase and its status, 5 image sectors and 11 kept ones.
    ASSERT_EQ(range.second - range.first + 1, 1 + 22 + 2 + 3 * 16);

    const SweepCounts counts = sweep_cuts(sweep, GetParam(), every(range));

    EXPECT_THAT(counts.broken, IsEmpty());
    // From the erase on, every cut leaves a journal (unplugged at the erase, the flash is still whole).
    EXPECT_EQ(counts.journals, 2 + 3 * 16);
    std::cout << (GetParam() == Cut::sigkill ? "SIGKILL" : "Unplug") << " sweep: " << counts.cuts
              << " cut points, " << counts.journals << " journals restored, " << counts.broken.size()
              << " broken\n";
}

INSTANTIATE_TEST_SUITE_P(Cuts, CrashSweepTest, ::testing::Values(Cut::sigkill, Cut::unplug),
                         [](const auto& info) { return info.param == Cut::sigkill ? "SIGKILL" : "Unplug"; });

// The plain flash, without --skip-unchanged: cut at its erase of block 37, at
// the first kept sector's write-back and at the record's.
TEST(CrashSweepPlainFlash, KeepsTheTailWhereTheBlockIsCut) {
    const CrashSweep sweep(false);
    std::vector<std::string> broken;
    const auto range = sweep.record_block_transfers(broken);
    ASSERT_THAT(broken, IsEmpty());
    const int erase = range.first + 22;
    const std::vector<int> transfers = {erase, erase + 2 + 3 * 5, erase + 2 + 3 * 8};
    for (const Cut cut : {Cut::sigkill, Cut::unplug}) {
        const SweepCounts counts = sweep_cuts(sweep, cut, transfers);
        EXPECT_THAT(counts.broken, IsEmpty());
        EXPECT_EQ(counts.journals, 3);
    }
}

}  // namespace
}  // namespace fault_sweeps
