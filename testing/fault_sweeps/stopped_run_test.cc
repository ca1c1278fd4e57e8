// A run told to stop, for each operation that takes long enough to be stopped:
// SIGINT, SIGTERM or SIGHUP while it works ends it once the block or request it
// is in is done, with one line and status 128 + the signal, the board holding
// whole blocks, and no file left behind; the same signal delivered twice within
// a second (a process group signalled while a wrapper in it passes the signal
// on) is one stop. A signal the run was started to ignore (nohup, `trap '' INT`)
// and a log that cannot be written (the pipe's reader gone, standard error
// closed) stop nothing: the run completes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fault_sweeps/board_bench.h"
#include "testing/fault_sweeps/sweep_operations.h"

namespace fault_sweeps {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using virtual_board::ErrorOutput;
using virtual_board::lines_of;

constexpr std::size_t kEraseBlock = 64 * 1024;

enum class Stop {
    sigint, sigterm, sighup,
    sigint_twice, sigterm_twice, sighup_twice,
    nohup, int_trapped_away,
    reader_gone, error_closed
};

// The signal that reaches the run, ignored or not.
int signal_of(Stop stop) {
    switch (stop) {
    case Stop::sigint: case Stop::sigint_twice: case Stop::int_trapped_away: return SIGINT;
    case Stop::sigterm: case Stop::sigterm_twice: return SIGTERM;
    case Stop::sighup: case Stop::sighup_twice: case Stop::nohup: return SIGHUP;
    default: return 0;
    }
}

bool stops_the_run(Stop stop) { return signal_of(stop) != 0 && stop != Stop::nohup && stop != Stop::int_trapped_away; }

bool twice(Stop stop) { return stop == Stop::sigint_twice || stop == Stop::sigterm_twice || stop == Stop::sighup_twice; }

// What starts the updater: as a shell starts it, or told to ignore a signal.
std::vector<std::string> launcher_of(Stop stop) {
    switch (stop) {
    case Stop::nohup: return {"nohup"};
    case Stop::int_trapped_away: return {"sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
    case Stop::error_closed: return {"sh", "-c", "exec \"$@\" 2>&-", "sh"};
    default: return {};
    }
}

const char* name_of(Stop stop) {
    switch (stop) {
    case Stop::sigint: return "SIGINT";
    case Stop::sigterm: return "SIGTERM";
    case Stop::sighup: return "SIGHUP";
    case Stop::sigint_twice: return "SIGINTTwice";
    case Stop::sigterm_twice: return "SIGTERMTwice";
    case Stop::sighup_twice: return "SIGHUPTwice";
    case Stop::nohup: return "SIGHUPUnderNohup";
    case Stop::int_trapped_away: return "SIGINTTrappedAway";
    case Stop::reader_gone: return "ReaderGone";
    case Stop::error_closed: return "ErrorClosed";
    }
    return "?";
}

// One operation, where the signal reaches it, and what a stopped run leaves.
struct Row {
    Operation operation;
    std::string signal_at;         // fault rule without kind and signal: the transfer that brings the signal
    std::string stop_line;         // "%s" stands for the signal's name
    std::size_t new_bytes = 0;     // of the target, from its start, that hold the new image once stopped
    std::string saved = {};        // the file a save writes, relative to the bench ("" for none)
    std::size_t saved_size = 0;
};

Operation save_fpga_operation() {
    Operation op;
    op.name = "FPGA save";
    op.board_options = {"--board", "HOLM"};
    op.before = blank_memories();
    const Bytes old = pattern_bytes(2 * kEraseBlock, 9);
    std::copy(old.begin(), old.end(), op.before.fpga_flash.begin());
    op.arguments = {"--usb-save-fpga", "@saved.bin", "--size", "80K"};
    op.intended = op.before;
    return op;
}

// A check of a flash that holds the image: it succeeds unless stopped.
Operation check_fpga_operation() {
    Operation op = make_operation(OperationId::fpga_flash);
    op.name = "FPGA check";
    op.before = op.intended;
    op.arguments.push_back("--verify-only");
    op.targets = {};
    return op;
}

constexpr const char* row_names[] = {"FpgaFlash", "FirmwareFlash", "FpgaSave", "RamLoad", "SerialWriteFlashRecord",
                                     "FpgaCheck"};

// Each row holds whole memories: only the one a case runs is built.
Row row_of(std::size_t index) {
    switch (index) {
    case 0:  // two erase blocks, the second one not full: the signal comes with the 5th write
        return {.operation = make_operation(OperationId::fpga_flash),
                .signal_at = "request=0xc5,direction=out,nth=5",
                .stop_line = "[HAL][ERROR] Flashing stopped by %s after erase block 0, 16 of 17 sectors written: "
                             "the flash holds the new image from sector 0 up to sector 15 and its old contents "
                             "after it; run the same command again",
                .new_bytes = kEraseBlock};
    case 1:
        return {.operation = image_flash("firmware flash", "--usb-fw", Memory::firmware_flash, 256,
                                         kEraseBlock + 10 * 256),
                .signal_at = "request=0xc2,direction=out,nth=5",
                .stop_line = "[HAL][ERROR] Flashing stopped by %s after erase block 0, 256 of 266 sectors "
                             "written: the flash holds the new image from sector 0 up to sector 255 and its old "
                             "contents after it; run the same command again",
                .new_bytes = kEraseBlock};
    case 2:
        return {.operation = save_fpga_operation(),
                .signal_at = "request=0xc6,direction=in,nth=5",
                .stop_line = "[HAL][ERROR] Reading stopped by %s at sector 5, 5 of 20 sectors read; run the "
                             "same command again",
                .saved = "saved.bin",
                .saved_size = 80 * 1024};
    case 3:
        return {.operation = make_operation(OperationId::ram_load),
                .signal_at = "request=0xa0,nth=1",
                .stop_line = "Loading RAM stopped by %s: the controller still runs its boot loader; run the "
                             "same command again"};
    case 4:
        return {.operation = make_operation(OperationId::serial_to_flash_record),
                .signal_at = "request=0xc6,direction=in,nth=3",
                .stop_line = "[HAL][ERROR] Serial record not written, stopped by %s: the flash is unchanged; "
                             "run the same command again"};
    case 5:  // a stopped check is not a flash that differs (status 1)
        return {.operation = check_fpga_operation(),
                .signal_at = "request=0xc6,direction=in,nth=5",
                .stop_line = "[HAL][ERROR] Verifying stopped by %s at sector 5, 5 of 17 sectors read; run the "
                             "same command again"};
    }
    return {};
}

struct Case {
    Stop stop;
    std::size_t row;
};

void PrintTo(const Case& test_case, std::ostream* out) {
    *out << name_of(test_case.stop) << " " << row_names[test_case.row];
}

std::string with_signal(const std::string& line, int signal_number) {
    const char* name = signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
    std::string text = line;
    text.replace(text.find("%s"), 2, name);
    return text;
}

Bytes whole(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Every memory as the row's operation left it: its first `new_bytes` as intended,
// everything else as before.
BoardMemories expected_after_stop(const Operation& operation, std::size_t new_bytes) {
    BoardMemories expected = operation.before;
    for (const Region& target : operation.targets) {
        const Bytes& intended = operation.intended.of(target.memory);
        const auto begin = static_cast<std::ptrdiff_t>(target.begin);
        const auto end = static_cast<std::ptrdiff_t>(std::min(target.end, target.begin + new_bytes));
        std::copy(intended.begin() + begin, intended.begin() + end, expected.of(target.memory).begin() + begin);
    }
    return expected;
}

// Files left in the bench's folder by the updater: the inputs, the saved file, nothing else.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class StoppedRun : public ::testing::TestWithParam<Case> {};

TEST_P(StoppedRun, LeavesWholeBlocksAndSaysHowToFinish) {
    const Stop stop = GetParam().stop;
    const Row row = row_of(GetParam().row);
    const Operation& operation = row.operation;
    const BoardBench bench(operation.before);
    const std::vector<std::string> arguments = resolved_arguments(operation, bench);
    const std::vector<std::string> before_run = files_in(bench.path(""));

    std::vector<std::string> runner_options = operation.board_options;
    const int signal_number = signal_of(stop);
    if (signal_number != 0) {
        // The second delivery a few ms after the first, well within the second that
        // makes it the same request.
        runner_options.insert(runner_options.end(),
                              {"--fault", row.signal_at + ",kind=signal,signal=" + std::to_string(signal_number) +
                                              (twice(stop) ? ",again=5" : "")});
    }
    const ErrorOutput error_output = stop == Stop::reader_gone ? ErrorOutput::reader_gone : ErrorOutput::piped;
    const UpdaterRun run =
        bench.run(runner_options, arguments, std::chrono::seconds(60), launcher_of(stop), error_output);
    ASSERT_TRUE(run.saved) << run.process.err;

    BoardMemories expected = operation.intended;
    if (stops_the_run(stop)) {
        EXPECT_EQ(run.process.exit_status, 128 + signal_number) << run.process.err;
        const auto lines = lines_of(run.process.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), with_signal(row.stop_line, signal_number));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("ERROR") != std::string::npos ||
                                                                     line.find("stopped") != std::string::npos; }),
                  1)
            << run.process.err;
        expected = expected_after_stop(operation, row.new_bytes);
        if (operation.entry_address) {
            EXPECT_FALSE(run.ram.start_address.has_value());
        }
    } else {
        EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
        if (operation.entry_address) {
            EXPECT_EQ(run.ram.start_address, operation.entry_address);
        }
    }
    for (const Memory memory : {Memory::firmware_flash, Memory::fpga_flash, Memory::eeprom}) {
        EXPECT_TRUE(whole(run.after.of(memory)) == expected.of(memory)) << name_of(memory);
    }

    std::vector<std::string> left = before_run;
    if (!row.saved.empty() && !stops_the_run(stop)) {
        left.push_back(row.saved);
        std::sort(left.begin(), left.end());
        std::ifstream file(bench.path(row.saved), std::ios::binary);
        const Bytes saved{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const Bytes& flash = operation.before.fpga_flash;
        EXPECT_TRUE(saved == Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(row.saved_size)));
    }
    EXPECT_EQ(files_in(bench.path("")), left);
}

// An operator who signals again once the repeat time is over does not want the
// block finished: the second signal ends the run at once, in the middle of the
// block, with a line of its own, and a save takes its temporary file with it.
// The repeat time is cut to 20 ms for the test; the second signal comes 100 ms
// after the first, during the same transfer.
class StoppedRunTwice : public ::testing::TestWithParam<Case> {};

TEST_P(StoppedRunTwice, EndsAtTheSecondSignalAfterTheRepeatTime) {
    const int signal_number = signal_of(GetParam().stop);
    const Row row = row_of(GetParam().row);
    const Operation& operation = row.operation;
    const BoardBench bench(operation.before);
    const std::vector<std::string> arguments = resolved_arguments(operation, bench);
    const std::vector<std::string> before_run = files_in(bench.path(""));
    std::vector<std::string> runner_options = operation.board_options;
    runner_options.insert(runner_options.end(),
                          {"--fault", row.signal_at + ",kind=signal,again=100,signal=" + std::to_string(signal_number)});
    const UpdaterRun run =
        bench.run(runner_options, arguments, std::chrono::seconds(60), {"env", "LUMORA_SIGNAL_REPEAT_MS=20"});
    ASSERT_TRUE(run.saved) << run.process.err;

    EXPECT_EQ(run.process.exit_status, 128 + signal_number) << run.process.err;
    // Another thread may log a line of its own while the handler ends the process.
    EXPECT_THAT(lines_of(run.process.err),
                Contains(with_signal("Stopped at once by a second %s: the block or request in progress is "
                                     "unfinished; run the same command again",
                                     signal_number)));
    EXPECT_THAT(run.process.err, Not(HasSubstr("stopped by")));
    // Ended in the request the signals came in: another thread of the updater may send
    // one more request while the handler ends the process, a flash never the rest of
    // its block (16 writes).
    const std::string& signal_at = row.signal_at;
    const auto nth = std::stoul(signal_at.substr(signal_at.find("nth=") + 4));
    const auto request = static_cast<std::uint8_t>(std::stoul(signal_at.substr(signal_at.find("0x")), nullptr, 16));
    const auto sent = static_cast<std::size_t>(std::count_if(
        run.transcript.begin(), run.transcript.end(), [&](const Transfer& transfer) { return transfer.request == request; }));
    EXPECT_GE(sent, nth);
    EXPECT_LE(sent, nth + 1);
    EXPECT_EQ(files_in(bench.path("")), before_run);
}

std::vector<Case> forced_cases() {
    std::vector<Case> cases;
    for (const Stop stop : {Stop::sigint, Stop::sigterm, Stop::sighup}) {
        for (const std::size_t row : {0, 2}) {
            cases.push_back({stop, row});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StoppedRunTwice, ::testing::ValuesIn(forced_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(name_of(info.param.stop)) + "_" + row_names[info.param.row];
                         });

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Stop stop : {Stop::sigint, Stop::sigterm, Stop::sighup, Stop::sigint_twice, Stop::sigterm_twice,
                            Stop::sighup_twice, Stop::nohup, Stop::int_trapped_away, Stop::reader_gone,
                            Stop::error_closed}) {
        for (std::size_t row = 0; row < std::size(row_names); ++row) {
            cases.push_back({stop, row});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StoppedRun, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(name_of(info.param.stop)) + "_" + row_names[info.param.row];
                         });

}  // namespace
}  // namespace fault_sweeps
