// Boards that are not there yet, run as an operator runs them: the shipped
// updater with --wait under the virtual board runner, with boards plugged in
// while it runs and a board that leaves after a RAM load and comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using virtual_board::lines_of;
using virtual_board::RunResult;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds time_limit(20);

std::string updater() { return virtual_board::binary_dir() + "/lumora_cx3_updater"; }

// One section of one word at 0x40000000, entry there, checksum that word.
const std::vector<std::uint8_t> boot_image = {'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56,
                                              0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12};

const std::vector<std::string> serial_read_lines = {
    "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ", "Found System ID 0x30",
    "Using EEPROM address 0x5e (Tavik revB)", "Serial number read is: 0xffffffffffffffff"};

class BoardWait : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-board-wait-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_TRUE(virtual_board::write_file(path("boot.img"), boot_image));
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // The command under the runner with `boards`, timed.
    RunResult run(std::vector<std::string> boards, const std::vector<std::string>& command) {
        boards.insert(boards.begin(), {"env", "LUMORA_LOG_LEVEL=INFO", virtual_board::runner_path()});
        boards.push_back("--");
        boards.insert(boards.end(), command.begin(), command.end());
        const auto started = Clock::now();
        RunResult result = virtual_board::run_process(boards, time_limit);
        took_ = Clock::now() - started;
        return result;
    }
    RunResult run_updater(std::vector<std::string> boards, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), updater());
        return run(std::move(boards), arguments);
    }

    std::string transcript(const std::string& name) const {
        const auto bytes = virtual_board::read_file(path(name));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
    }

    Clock::duration took_{};

private:
    std::string folder_;
};

TEST_F(BoardWait, ABoardPluggedInDuringTheWaitIsUsed) {
    struct Case {
        std::vector<std::string> port;
        const char* waiting;
        const char* detected;
    };
    for (const Case& wait : {Case{{"--port", "1-1.2"}, "Waiting up to 10 s for a board at USB port 1-1.2",
                                  "Detected 5 USB devices "},
                             Case{{}, "Waiting up to 10 s for a board", "Detected 5 USB devices "}}) {
        // The limit is far off: the run goes on as soon as the board is there.
        std::vector<std::string> arguments = {"--usb-read-serial", "--wait", "10"};
        arguments.insert(arguments.end(), wait.port.begin(), wait.port.end());
        const RunResult result = run_updater({"--port", "1-1.2", "--board", "HOLM", "--plug-in-after", "1500",
                                              "--transcript", path("late.txt")},
                                             arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "0xffffffffffffffff\n");
        std::vector<std::string> expected = {wait.waiting, wait.detected};
        expected.insert(expected.end(), serial_read_lines.begin(), serial_read_lines.end());
        EXPECT_THAT(lines_of(result.err), ElementsAreArray(expected));
        EXPECT_THAT(lines_of(transcript("late.txt")), ElementsAre("c0 72 0000 0000 2 2 3000", ::testing::_));
        EXPECT_GE(took_, std::chrono::milliseconds(1500));
        EXPECT_LT(took_, std::chrono::seconds(6));
    }
}

TEST_F(BoardWait, ABoardThereAtOnceIsUsedWithoutAWaitingLine) {
    const std::vector<std::string> board = {"--port", "1-1.2", "--board", "HOLM", "--transcript", path("t.txt")};
    const RunResult plain = run_updater(board, {"--usb-read-serial"});
    const std::string plain_transcript = transcript("t.txt");
    const RunResult waiting = run_updater(board, {"--usb-read-serial", "--wait", "5", "--port", "1-1.2"});
    EXPECT_EQ(waiting.exit_status, 0);
    EXPECT_EQ(waiting.err, plain.err);
    EXPECT_EQ(waiting.out, plain.out);
    EXPECT_EQ(transcript("t.txt"), plain_transcript);
    EXPECT_LT(took_, std::chrono::seconds(4));
}

TEST_F(BoardWait, NothingInTimeEndsAsWithoutAWait) {
    struct Case {
        std::vector<std::string> board;
        std::vector<std::string> port;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // Plugged in after the limit.
        {{"--port", "1-1.2", "--board", "CYFLASH", "--plug-in-after", "6000", "--transcript", path("late.txt")},
         {"--port", "1-1.2"},
         {"Waiting up to 1 s for a board at USB port 1-1.2", "Detected 4 USB devices ",
          "No supported device at USB port 1-1.2 ", "No device to flash "}},
        // At another port than the one asked for: never opened.
        {{"--port", "1-1.3", "--board", "CYFLASH", "--plug-in-after", "200", "--transcript", path("late.txt")},
         {"--port", "1-1.2"},
         {"Waiting up to 1 s for a board at USB port 1-1.2", "Detected 5 USB devices ",
          "No supported device at USB port 1-1.2 ", "No device to flash "}},
        // Nothing at all on the machine but its two root hubs.
        {{"--board", "none"}, {}, {"Waiting up to 1 s for a board", "Detected 2 USB devices ", "No device to flash "}},
    };
    for (const Case& wait : cases) {
        std::filesystem::remove(path("late.txt"));
        std::vector<std::string> arguments = {"--usb-read-serial", "--wait", "1"};
        arguments.insert(arguments.end(), wait.port.begin(), wait.port.end());
        const RunResult result = run_updater(wait.board, arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(lines_of(result.err), ElementsAreArray(wait.lines));
        // Not plugged in yet, or never asked anything.
        EXPECT_THAT(transcript("late.txt"), ::testing::AnyOf("(none)", ""));
        // Before the late board is plugged in at 6 s, whatever the load of the machine.
        EXPECT_GE(took_, std::chrono::seconds(1));
        EXPECT_LT(took_, std::chrono::milliseconds(5500));
    }
}

TEST_F(BoardWait, TwoBoardsAppearingAreSeveralCandidates) {
    const RunResult result = run_updater({"--port", "1-1.2", "--board", "CYFLASH", "--plug-in-after", "1500",
                                          "--port", "1-1.3", "--board", "HOLM", "--plug-in-after", "1500"},
                                         {"--usb-read-serial", "--wait", "6"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Waiting up to 6 s for a board", "Detected 6 USB devices ",
                            "Found more than one candidate. Ensure only one is connected "));
}

// A board in its boot loader at 1-1 that leaves after the start request, and
// what comes back at that port after 300 ms: on its USB 2 side (1-1) at 480
// Mbit/s, on its SuperSpeed side (2-1) at 5000.
std::vector<std::string> leaving_boot_loader(const std::string& boot_transcript, const std::string& back_as = {}) {
    std::vector<std::string> boards = {"--port", "1-1", "--board", "CYBOOT", "--speed", "480", "--leave-after-start",
                                       "--transcript", boot_transcript};
    if (!back_as.empty()) {
        boards.insert(boards.end(), {"--port", "1-1", "--board", back_as, "--speed",
                                     back_as == "CYBOOT" ? "480" : "5000", "--back-after", "300"});
    }
    return boards;
}

const std::vector<std::string> loaded_lines = {"Detected 3 USB devices ", "Found CYBOOT device ",
                                               "CYBOOT device speed is 480 Mbit/s ", "Firmware loaded to ram "};

TEST_F(BoardWait, TheRamLoadSaysWhatCameBack) {
    struct Case {
        const char* back_as;
        const char* wait;
        int status;
        const char* last_line;
    };
    // Back after 300 ms and the time it took to see it.
    for (const Case& back :
         {Case{"CYFLASH", "3", 0, "The board came back at USB port 2-1 as CYFLASH after [0-2]\\.[0-9] s "},
          Case{"HOLM", "3", 0, "The board came back at USB port 2-1 as HOLM after [0-2]\\.[0-9] s "},
          Case{"CYBOOT", "3", 1,
               "The board came back at USB port 1-1 as CYBOOT after [0-2]\\.[0-9] s: the image did not start, the "
               "controller still runs its boot loader "},
          Case{"", "1", 1, "The board did not come back at USB port 1-1 within 1 s"}}) {
        const RunResult result = run_updater(leaving_boot_loader(path("boot.txt"), back.back_as),
                                             {"--usb-recov", path("boot.img"), "--wait", back.wait});
        EXPECT_EQ(result.exit_status, back.status) << back.back_as;
        const auto lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 6u) << result.err;
        EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4), ElementsAreArray(loaded_lines));
        EXPECT_EQ(lines[4],
                  "Waiting up to " + std::string(back.wait) + " s for the board to come back at USB port 1-1");
        EXPECT_THAT(lines[5], MatchesRegex(back.last_line));
    }
}

// A board that took the start request but stayed on the bus never went away to
// come back: its own line, not "did not come back".
TEST_F(BoardWait, ABoardThatNeverLeftSaysSo) {
    const RunResult result = run_updater({"--port", "1-1", "--board", "CYBOOT", "--speed", "480"},
                                         {"--usb-recov", path("boot.img"), "--wait", "1"});
    EXPECT_EQ(result.exit_status, 1);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 6u) << result.err;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4), ElementsAreArray(loaded_lines));
    EXPECT_EQ(lines[5],
              "The board never left the bus at USB port 1-1 in 1 s: the image did not start, the controller still "
              "runs its boot loader");
}

// Another supported board plugged in all along, at another port on the bus
// the board left (at 480 Mbit/s) or on the other bus (at 5000), is never
// taken for the one that comes back.
TEST_F(BoardWait, AnotherBoardIsNotTheOneThatCameBack) {
    struct Case {
        const char* other_speed;
        const char* back_as;
        const char* last_line;
    };
    const char* const not_back = "The board did not come back at USB port 1-1 within 2 s";
    const char* const back_in_boot_loader =
        "The board came back at USB port 1-1 as CYBOOT after [0-2]\\.[0-9] s: the image did not start, the "
        "controller still runs its boot loader ";
    for (const Case& other : {Case{"480", "", not_back}, Case{"5000", "", not_back},
                              Case{"480", "CYBOOT", back_in_boot_loader}, Case{"5000", "CYBOOT", back_in_boot_loader}}) {
        std::vector<std::string> boards = leaving_boot_loader(path("boot.txt"), other.back_as);
        boards.insert(boards.end(), {"--port", "1-2", "--board", "HOLM", "--speed", other.other_speed,
                                     "--transcript", path("other.txt")});
        const RunResult result =
            run_updater(boards, {"--usb-recov", path("boot.img"), "--wait", "2", "--port", "1-1"});
        EXPECT_EQ(result.exit_status, 1) << other.other_speed << " " << other.back_as;
        const auto lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), MatchesRegex(other.last_line)) << other.other_speed;
        EXPECT_EQ(transcript("other.txt"), "");
    }
}

TEST_F(BoardWait, TheRamLoadSendsWhatItSendsWithoutAWait) {
    const RunResult plain = run_updater(leaving_boot_loader(path("plain.txt")), {"--usb-recov", path("boot.img")});
    const RunResult waiting =
        run_updater(leaving_boot_loader(path("boot.txt"), "CYFLASH"), {"--usb-recov", path("boot.img"), "--wait", "2"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_THAT(lines_of(plain.err), ElementsAreArray(loaded_lines));
    EXPECT_EQ(waiting.exit_status, 0);
    EXPECT_EQ(transcript("boot.txt"), transcript("plain.txt"));
}

TEST_F(BoardWait, AStopEndsTheWaitAtOnce) {
    const std::vector<std::string> interrupted = {"timeout", "--preserve-status", "-s", "INT", "0.5", updater()};
    struct Case {
        std::vector<std::string> boards;
        std::vector<std::string> arguments;
    };
    // Waiting for a board to appear, and for the board to come back.
    for (const Case& wait :
         {Case{{"--board", "none"}, {"--usb-read-serial", "--wait", "10"}},
          Case{leaving_boot_loader(path("boot.txt")), {"--usb-recov", path("boot.img"), "--wait", "10"}}}) {
        std::vector<std::string> command = interrupted;
        command.insert(command.end(), wait.arguments.begin(), wait.arguments.end());
        const RunResult result = run(wait.boards, command);
        EXPECT_EQ(result.exit_status, 130) << result.err;
        EXPECT_LT(took_, std::chrono::seconds(6));
    }
}

// The recovery script of the manual page's EXAMPLES, its lines as written
// there with roff's "\-" read as "-": the first example block after the text
// that begins "Recover a board".
std::string manual_page_recovery_script() {
    std::ifstream page(LUMORA_MANUAL_PAGE_FILE);
    std::string line;
    while (std::getline(page, line) && line.rfind("Recover a board", 0) != 0) {
    }
    while (std::getline(page, line) && line != ".RS") {
    }
    std::string script;
    while (std::getline(page, line) && line != ".RE") {
        script += std::regex_replace(line, std::regex(R"(\\-)"), "-") + "\n";
    }
    return script;
}

// The recovery of the manual page as an operator runs it, in a folder that holds
// boot.img and firmware.img: the RAM load at the USB 2 side of port 1-1, the
// board back as the flash programmer on its SuperSpeed side, the controller
// firmware flashed.
TEST_F(BoardWait, ABoardIsRecoveredAtOnePortInOneScript) {
    const std::string script = manual_page_recovery_script();
    ASSERT_NE(script.find("lumora_cx3_updater --usb-recov boot.img"), std::string::npos) << script;
    const std::vector<std::uint8_t> firmware(3000, 0x5A);
    ASSERT_TRUE(virtual_board::write_file(path("firmware.img"), firmware));
    std::vector<std::string> boards = leaving_boot_loader(path("boot.txt"));
    boards.insert(boards.end(), {"--port", "1-1", "--board", "CYFLASH", "--back-after", "300", "--transcript",
                                 path("flash.txt"), "--fw-flash-out", path("flash.bin")});
    const std::string search_path = "PATH=" + virtual_board::binary_dir() + ":" + std::getenv("PATH");
    const RunResult result =
        run(boards, {"env", search_path, "sh", "-c", "cd \"$0\" && eval \"$1\"", path(""), script});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(lines_of(result.err),
                ::testing::Contains(MatchesRegex("The board came back at USB port 2-1 as CYFLASH after .*")));
    const auto flash = virtual_board::read_file(path("flash.bin"));
    ASSERT_TRUE(flash);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash->begin()));
    for (const std::string& line : lines_of(transcript("boot.txt"))) {
        EXPECT_EQ(line.substr(0, 6), "40 a0 ") << "the boot loader got a flash request";
    }
    EXPECT_NE(transcript("flash.txt").find("40 c2 "), std::string::npos);
    EXPECT_EQ(transcript("flash.txt").find(" a0 "), std::string::npos);
}

}  // namespace
