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
        board_options.insert(board_options.begin(), virtual_board::runner_path());
        board_options.push_back("--");
        board_options.push_back(updater());
        board_options.insert(board_options.end(), arguments.begin(), arguments.end());
        return virtual_board::run_process(board_options, time_limit);
    }

private:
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
                ElementsAre("Detected 1 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ",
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

TEST_F(UpdaterOnVirtualBoard, RefusesABoardOnAUsb2Port) {
    std::ofstream(path("x.img"), std::ios::binary) << "firmware";
    const RunResult result = run_on_board({"--board", "CYFLASH", "--speed", "480"}, {"--usb-fw", path("x.img")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.err).back(),
              "CYFLASH device is not enumerated as a USB 3 SuperSpeed device. Found device speed: 480 Mbit/s ");
}

}  // namespace
