// The shipped binary, run as an operator runs it: under the virtual board
// when it needs one, with its real exit status and standard streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/virtual_board/run_process.h"

namespace {

using ::testing::ElementsAre;
using virtual_board::lines_of;
using ::testing::HasSubstr;
using virtual_board::RunResult;

constexpr std::chrono::seconds time_limit(60);

std::string updater() { return virtual_board::binary_dir() + "/lumora_cx3_updater"; }

RunResult run_updater(std::vector<std::string> arguments, const std::string& log_level = "INFO") {
    arguments.insert(arguments.begin(), {"env", "LUMORA_LOG_LEVEL=" + log_level, updater()});
    return virtual_board::run_process(arguments, time_limit);
}

TEST(UpdaterCommandLine, NoArgumentShowsTheHelpOnStandardError) {
    const RunResult result = run_updater({});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    const auto lines = lines_of(result.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Flash a CX3 device connected to the machine with the given firmware or bitstream.");
    EXPECT_EQ(lines[3], "Options:");
}

TEST(UpdaterCommandLine, BothFlashSwitchesAreOneErrorLine) {
    const RunResult result = run_updater({"--usb-fw", "--usb-fpga"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Invalid programming arguments : only one of --usb-fpga or --usb-fw parameter can be "
                            "used at the same time. "));
}

TEST(UpdaterCommandLine, AmbiguousAbbreviationIsAParseError) {
    const RunResult result = run_updater({"--usb-r"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("Parsing error: option '--usb-r' is ambiguous"));
}

TEST(UpdaterCommandLine, HelpAboveTheThresholdPrintsNothing) {
    const RunResult result = run_updater({"--help"}, "error");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
}

class UpdaterOnVirtualBoard : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("lumora-e2e-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    RunResult run_on_board(std::vector<std::string> board_options, const std::vector<std::string>& arguments) {
        return virtual_board::run_process(on_board(std::move(board_options), arguments), time_limit);
    }

    // The same, started from a terminal: the result's `err` is the screen.
    RunResult run_on_board_in_terminal(std::vector<std::string> board_options,
                                       const std::vector<std::string>& arguments) {
        return virtual_board::run_in_terminal(on_board(std::move(board_options), arguments), time_limit);
    }

private:
    static std::vector<std::string> on_board(std::vector<std::string> board_options,
                                             const std::vector<std::string>& arguments) {
        board_options.insert(board_options.begin(), {"env", "LUMORA_LOG_LEVEL=INFO", virtual_board::runner_path()});
        board_options.push_back("--");
        board_options.push_back(updater());
        board_options.insert(board_options.end(), arguments.begin(), arguments.end());
        return board_options;
    }

    std::filesystem::path folder_;
};

std::vector<char> read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(UpdaterOnVirtualBoard, ProgramsTheFpgaBitstream) {
    std::vector<char> bitstream(5000);
    for (std::size_t i = 0; i < bitstream.size(); ++i) {
        bitstream[i] = static_cast<char>(i * 31 + 7);
    }
    std::ofstream(path("fpga.bit"), std::ios::binary).write(bitstream.data(), 5000);

    const RunResult result = run_on_board({"--fpga-flash-out", path("flash.bin"), "--transcript", path("t.txt")},
                                          {"--usb-fpga", path("fpga.bit")});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Detected 2 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ",
                            "[HAL][INFO] Size to flash 8192 ", "[HAL][INFO] Write sector 0 ",
                            "[HAL][INFO] Write sector 1 ", "Done ", "Please, unplug the camera to reset it "));

    // The image padded with zeros to whole sectors, the rest of the erased 64 KiB left at 0xFF.
    std::vector<char> expected(65536, static_cast<char>(0xFF));
    std::fill(expected.begin(), expected.begin() + 8192, 0x00);
    std::copy(bitstream.begin(), bitstream.end(), expected.begin());
    auto flash = read_all(path("flash.bin"));
    ASSERT_EQ(flash.size(), 16u << 20);
    flash.resize(65536);
    EXPECT_EQ(flash, expected);

    const auto transcript_file = read_all(path("t.txt"));
    const auto transcript = lines_of(std::string(transcript_file.data(), transcript_file.size()));
    ASSERT_EQ(transcript.size(), 8u);
    EXPECT_EQ(transcript[0], "40 c7 0001 0000 0 0 -");
    EXPECT_EQ(transcript[1], "c0 c7 0000 0000 1 1 00");
    EXPECT_EQ(transcript[2].substr(0, 24), "40 c5 0000 0000 4096 409");
    EXPECT_EQ(transcript[7].substr(0, 24), "c0 c6 0000 0001 4096 409");
}

// The board answers standard requests as any USB device does, but the updater needs none:
// it reads what it wants from the descriptors the kernel keeps, and speaks vendor requests.
TEST_F(UpdaterOnVirtualBoard, SendsNoStandardRequest) {
    std::ofstream(path("image.bin"), std::ios::binary) << std::string(300, 'x');
    const std::vector<std::vector<std::string>> runs = {
        {"--list"}, {"--usb-read-serial"}, {"--usb-fw", path("image.bin")}, {"--usb-fpga", path("image.bin")},
        {"--usb-save-fw", path("saved.bin"), "--size", "1K"}};
    for (const auto& arguments : runs) {
        const RunResult result = run_on_board({"--transcript", path("t.txt")}, arguments);
        EXPECT_EQ(result.exit_status, 0) << arguments.front() << ": " << result.err;
        const auto transcript = read_all(path("t.txt"));
        const auto lines = lines_of(std::string(transcript.data(), transcript.size()));
        EXPECT_FALSE(lines.empty() && arguments.front() != "--list") << arguments.front();
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.rfind("40 ", 0) == 0 || line.rfind("c0 ", 0) == 0) << arguments.front() << ": " << line;
        }
    }
    // One section of one word at 0x40000000, entry there, checksum that word.
    const unsigned char boot_image[] = {'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12,
                                        0,   0,   0,    0,    0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12};
    std::ofstream(path("boot.img"), std::ios::binary).write(reinterpret_cast<const char*>(boot_image), sizeof boot_image);
    const RunResult boot = run_on_board({"--board", "CYBOOT", "--speed", "480", "--leave-after-start", "--transcript",
                                         path("boot.txt")},
                                        {"--usb-recov", path("boot.img")});
    EXPECT_EQ(boot.exit_status, 0) << boot.err;
    const auto transcript = read_all(path("boot.txt"));
    for (const std::string& line : lines_of(std::string(transcript.data(), transcript.size()))) {
        EXPECT_TRUE(line.rfind("40 ", 0) == 0 || line.rfind("c0 ", 0) == 0) << "--usb-recov: " << line;
    }
}

TEST_F(UpdaterOnVirtualBoard, RefusesABoardOnAUsb2Port) {
    std::ofstream(path("x.img"), std::ios::binary) << "firmware";
    const RunResult result = run_on_board({"--board", "CYFLASH", "--speed", "480"}, {"--usb-fw", path("x.img")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.err).back(),
              "CYFLASH device is not enumerated as a USB 3 SuperSpeed device. Found device speed: 480 Mbit/s ");
}

// The lines of a flash of `sectors` FPGA sectors into a pipe: one per sector.
std::string plain_fpga_flash_lines(int sectors) {
    std::string text = "Detected 2 USB devices \nFound HOLM device \nHOLM device speed is 5000 Mbit/s \n"
                       "[HAL][INFO] Size to flash " + std::to_string(sectors * 4096) + " \n";
    for (int sector = 0; sector < sectors; ++sector) {
        text += "[HAL][INFO] Write sector " + std::to_string(sector) + " \n";
    }
    return text + "Done \nPlease, unplug the camera to reset it \n";
}

// Carriage return, erase to the end of the line: each redraw of the live line starts so.
const std::string redraw = "\r\033[K";

// What is drawn at each redraw (the text before the first redraw left out).
std::vector<std::string> drawings(const std::string& screen) {
    std::vector<std::string> drawn;
    for (std::size_t at = screen.find(redraw); at != std::string::npos;) {
        const std::size_t next = screen.find(redraw, at + redraw.size());
        drawn.push_back(screen.substr(at + redraw.size(), next == std::string::npos ? next : next - at - redraw.size()));
        at = next;
    }
    return drawn;
}

// The whole FPGA flash, as an operator sees it on a terminal, and as a script
// gets it through a pipe: exactly the lines it always had.
TEST_F(UpdaterOnVirtualBoard, WholeFpgaFlashIsOneLiveLineOnATerminalAndEveryLineInAPipe) {
    constexpr int sectors = 4096;
    std::vector<char> bitstream(16u << 20);
    for (std::size_t i = 0; i < bitstream.size(); ++i) {
        bitstream[i] = static_cast<char>(i * 7 + i / 4096);
    }
    std::ofstream(path("fpga.bit"), std::ios::binary).write(bitstream.data(), static_cast<long>(bitstream.size()));

    const auto started = std::chrono::steady_clock::now();
    const RunResult terminal = run_on_board_in_terminal({"--board", "HOLM"}, {"--usb-fpga", path("fpga.bit")});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(terminal.exit_status, 0) << terminal.err.substr(0, 2000);
    const std::string& screen = terminal.err;
    const std::string before = "Detected 2 USB devices \nFound HOLM device \nHOLM device speed is 5000 Mbit/s \n"
                               "[HAL][INFO] Size to flash 16777216 \n";
    ASSERT_EQ(screen.substr(0, before.size()), before);
    EXPECT_EQ(screen.find("Write sector"), std::string::npos);

    const std::vector<std::string> drawn = drawings(screen);
    ASSERT_GE(drawn.size(), 2u);
    // Phase, percent, bytes done of the total, then (once there is a rate) the rate and the time left.
    const std::regex live(R"(Flashing FPGA +(\d+)%  \d+\.\d (B|KiB|MiB) of 16\.0 MiB(  \d+\.\d (B|KiB|MiB)/s  \d.* left)?)");
    int last_percent = -1;
    int with_rate = 0;
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i) {
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(drawn[i], fields, live)) << '"' << drawn[i] << '"';
        const int percent = std::stoi(fields[1]);
        EXPECT_GE(percent, last_percent);
        last_percent = percent;
        with_rate += fields[3].matched ? 1 : 0;
    }
    EXPECT_GE(with_rate, 1);
    // At most ten redraws a second, the first and the summary aside.
    EXPECT_LE(static_cast<double>(drawn.size()), 2 + 10 * seconds);
    EXPECT_TRUE(std::regex_match(drawn.back(), std::regex(R"(Flashing FPGA: 16\.0 MiB in \d+\.\d s, every sector verified\n)"
                                                          R"(Done \nPlease, unplug the camera to reset it \n)")))
        << drawn.back();

    const RunResult pipe = run_on_board({"--board", "HOLM"}, {"--usb-fpga", path("fpga.bit")});
    EXPECT_EQ(pipe.exit_status, 0);
    EXPECT_EQ(pipe.err, plain_fpga_flash_lines(sectors));
}

// An operator who wants the lines asks for them; so does a verbose run.
TEST_F(UpdaterOnVirtualBoard, OnATerminalNoProgressAndVerboseKeepThePlainLines) {
    std::ofstream(path("fpga.bit"), std::ios::binary) << std::string(3 * 4096, 'x');
    const RunResult plain = run_on_board_in_terminal({"--board", "HOLM"}, {"--usb-fpga", path("fpga.bit"), "--no-progress"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.err, plain_fpga_flash_lines(3));

    const RunResult verbose = run_on_board_in_terminal({"--board", "HOLM"}, {"--usb-fpga", path("fpga.bit"), "-v"});
    EXPECT_EQ(verbose.exit_status, 0);
    EXPECT_EQ(verbose.err.find(redraw), std::string::npos);
    EXPECT_THAT(verbose.err, HasSubstr("[HAL][INFO] Write sector 2 \n"));
}

}  // namespace
