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
#include <sstream>
#include <string>
#include <utility>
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

    RunResult run_on_board(std::vector<std::string> board_options, const std::vector<std::string>& arguments,
                           const std::string& log_level = "INFO") {
        return virtual_board::run_process(on_board(std::move(board_options), arguments, log_level), time_limit);
    }

    // The same, started from a terminal: the result's `err` is the screen.
    RunResult run_on_board_in_terminal(std::vector<std::string> board_options,
                                       const std::vector<std::string>& arguments,
                                       const virtual_board::TerminalSetting& terminal = {}) {
        return virtual_board::run_in_terminal(on_board(std::move(board_options), arguments, "INFO"), time_limit,
                                              terminal);
    }

private:
    static std::vector<std::string> on_board(std::vector<std::string> board_options,
                                             const std::vector<std::string>& arguments, const std::string& log_level) {
        board_options.insert(board_options.begin(),
                             {"env", "LUMORA_LOG_LEVEL=" + log_level, virtual_board::runner_path()});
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
                ElementsAre("Detected 3 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ",
                            "[HAL][INFO] Size to flash 8192 ", "[HAL][INFO] Write sector 0 ",
                            "[HAL][INFO] Write sector 1 ", "Done ", "Please, unplug the camera to reset it "));

    // The image padded with zeros to whole sectors, the rest of the 64 KiB as it was: erased.
    std::vector<char> expected(65536, static_cast<char>(0xFF));
    std::fill(expected.begin(), expected.begin() + 8192, 0x00);
    std::copy(bitstream.begin(), bitstream.end(), expected.begin());
    auto flash = read_all(path("flash.bin"));
    ASSERT_EQ(flash.size(), 16u << 20);
    flash.resize(65536);
    EXPECT_EQ(flash, expected);

    const auto transcript_file = read_all(path("t.txt"));
    const auto transcript = lines_of(std::string(transcript_file.data(), transcript_file.size()));
    // Sectors 2 to 15 read twice to keep them (erased: nothing to write back), then the image.
    ASSERT_EQ(transcript.size(), 2u * 14u + 8u);
    EXPECT_EQ(transcript[0].substr(0, 24), "c0 c6 0000 0002 4096 409");
    EXPECT_EQ(transcript[27].substr(0, 24), "c0 c6 0000 000f 4096 409");
    EXPECT_EQ(transcript[28], "40 c7 0001 0000 0 0 -");
    EXPECT_EQ(transcript[29], "c0 c7 0000 0000 1 1 00");
    EXPECT_EQ(transcript[30].substr(0, 24), "40 c5 0000 0000 4096 409");
    EXPECT_EQ(transcript[35].substr(0, 24), "c0 c6 0000 0001 4096 409");
}

// The board at its flash chip's typical speed: the counts file ends with the
// board's account of the run, in tenths of a millisecond.
TEST_F(UpdaterOnVirtualBoard, TimedFlashEndsTheCountsWithTheBoardsTime) {
    std::ofstream(path("fpga.bit"), std::ios::binary) << std::string(65536, 'Z');

    const RunResult result =
        run_on_board({"--flash-timing", "typical", "--counts", path("counts.txt")}, {"--usb-fpga", path("fpga.bit")});
    EXPECT_EQ(result.exit_status, 0) << result.err;

    const auto counts_file = read_all(path("counts.txt"));
    std::vector<std::string> lines = lines_of(std::string(counts_file.data(), counts_file.size()));
    ASSERT_FALSE(lines.empty());
    std::istringstream board_time(lines.back());
    lines.pop_back();
    long transfers = 0;
    for (const std::string& line : lines) {
        transfers += std::stol(line.substr(line.rfind(' ') + 1));
    }
    std::string word;
    double total = 0;
    double busy = 0;
    double spi = 0;
    double transfer = 0;
    double late = 0;
    board_time >> word >> total >> busy >> spi >> transfer >> late;
    EXPECT_EQ(word, "board-time");
    EXPECT_DOUBLE_EQ(busy, 252.4) << "one erase of 150 ms and 16 sector writes of 6.4 ms";
    EXPECT_DOUBLE_EQ(spi, 35.2) << "16 sectors written and read back, 1.1 ms each";
    EXPECT_NEAR(transfer, static_cast<double>(transfers) * 0.15, 0.051);
    EXPECT_NEAR(total, busy + spi + transfer + late, 0.001);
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

// As the manual page's diagnostics say: a flash-programming image knows nothing of
// the board it runs on, so it has no system identifier to give, and a rehearsal
// on the runner fails where the board would.
TEST_F(UpdaterOnVirtualBoard, TheFlashProgrammerCannotSayWhereTheSerialNumberIs) {
    const std::vector<std::string> found = {"Detected 3 USB devices ", "Found CYFLASH device ",
                                            "CYFLASH device speed is 5000 Mbit/s ",
                                            "Cannot fetch system ID LIBUSB_ERROR_PIPE "};
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
        {{"--usb-read-serial"}, {"Error while reading Serial : Unknown system "}},
        {{"--usb-write-serial", "12"},
         {"Writing serial 0000000000000012 ", "Error while flashing Serial : Unknown system "}}};
    for (const auto& [arguments, last_lines] : runs) {
        const RunResult result = run_on_board({"--board", "CYFLASH", "--transcript", path("t.txt")}, arguments);
        EXPECT_EQ(result.exit_status, 1) << arguments.front();
        std::vector<std::string> expected = found;
        expected.insert(expected.end(), last_lines.begin(), last_lines.end());
        EXPECT_EQ(lines_of(result.err), expected);
        const auto transcript = read_all(path("t.txt"));
        EXPECT_EQ(std::string(transcript.data(), transcript.size()), "c0 72 0000 0000 2 -32 -\n") << arguments.front();
    }
}

struct SerialOutputCase {
    const char* name;
    std::vector<std::string> board;  // where the board keeps the number, and the file it holds it in
    std::vector<std::string> verbosity;
    const char* log_level;
    bool info_line;  // the threshold shows the Info line on standard error
};

void PrintTo(const SerialOutputCase& serial, std::ostream* out) { *out << serial.name; }

class SerialOnStandardOutput : public UpdaterOnVirtualBoard,
                               public ::testing::WithParamInterface<SerialOutputCase> {
protected:
    // 0x4d2 in the EEPROM, least significant byte first, and in the flash record
    // (FPGA sector 600), most significant byte first.
    void SetUp() override {
        UpdaterOnVirtualBoard::SetUp();
        std::ofstream(path("eeprom.bin"), std::ios::binary).write("\xd2\x04\0\0\0\0\0\0", 8);
        std::vector<char> flash(600 * 4096 + 8, static_cast<char>(0xFF));
        std::copy_n("\0\0\0\0\0\0\x04\xd2", 8, flash.end() - 8);
        std::ofstream(path("fpga.bin"), std::ios::binary).write(flash.data(), static_cast<long>(flash.size()));
    }

    std::vector<std::string> board_options() {
        std::vector<std::string> options = {"--board", "HOLM"};
        for (const std::string& option : GetParam().board) {
            options.push_back(option.ends_with(".bin") ? path(option) : option);
        }
        return options;
    }
};

// A script takes the number from standard output (SERIAL=$(... -q)), whatever
// the threshold does to the log.
TEST_P(SerialOnStandardOutput, TheNumberAloneWhateverTheThreshold) {
    std::vector<std::string> arguments = {"--usb-read-serial"};
    arguments.insert(arguments.end(), GetParam().verbosity.begin(), GetParam().verbosity.end());
    const RunResult result = run_on_board(board_options(), arguments, GetParam().log_level);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "0x00000000000004d2\n");
    const std::string info_line = "Serial number read is: 0x00000000000004d2";
    if (GetParam().info_line) {
        EXPECT_THAT(lines_of(result.err), ::testing::Contains(info_line));
    } else {
        EXPECT_EQ(result.err, "");
    }
}

const std::vector<std::string> in_eeprom = {"--system-id", "0x30", "--eeprom-in", "eeprom.bin"};
const std::vector<std::string> in_flash_record = {"--system-id", "0x23", "--fpga-flash-in", "fpga.bin"};

INSTANTIATE_TEST_SUITE_P(
    Thresholds, SerialOnStandardOutput,
    ::testing::Values(SerialOutputCase{"EepromQuiet", in_eeprom, {"-q"}, "INFO", false},
                      SerialOutputCase{"EepromWarningLevel", in_eeprom, {}, "warning", false},
                      SerialOutputCase{"EepromVerbose", in_eeprom, {"-v"}, "INFO", true},
                      SerialOutputCase{"EepromInfo", in_eeprom, {}, "INFO", true},
                      SerialOutputCase{"FlashRecordQuiet", in_flash_record, {"-q"}, "INFO", false},
                      SerialOutputCase{"FlashRecordWarningLevel", in_flash_record, {}, "warning", false},
                      SerialOutputCase{"FlashRecordVerbose", in_flash_record, {"-v"}, "INFO", true},
                      SerialOutputCase{"FlashRecordInfo", in_flash_record, {}, "INFO", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed read leaves standard output empty: a script never takes a wrong number.
TEST_F(UpdaterOnVirtualBoard, NoSerialNumberOnStandardOutputWhenTheReadFails) {
    for (const char* system_id : {"0x30", "0x23"}) {
        const RunResult result = run_on_board({"--board", "HOLM", "--system-id", system_id, "--fault",
                                               "request=0xbb,kind=io", "--fault", "request=0xc6,kind=io"},
                                              {"--usb-read-serial"});
        EXPECT_EQ(result.exit_status, 1) << system_id;
        EXPECT_EQ(result.out, "") << system_id;
        EXPECT_EQ(lines_of(result.err).back(), "Serial number read operation failed. ") << system_id;
    }
}

// The lines of a flash of `sectors` FPGA sectors into a pipe: one per sector.
std::string plain_fpga_flash_lines(int sectors) {
    std::string text = "Detected 3 USB devices \nFound HOLM device \nHOLM device speed is 5000 Mbit/s \n"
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
    const std::string before = "Detected 3 USB devices \nFound HOLM device \nHOLM device speed is 5000 Mbit/s \n"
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

// The rows a terminal of `columns` shows once `output` is written on it: a
// character past the last column goes on at the start of the next row, a
// carriage return goes back to the start of the row, a newline to the start
// of the next, ESC [ K erases the rest of the row. Nothing moves up, so the
// cursor is always on the last row.
std::vector<std::string> screen_rows(const std::string& output, std::size_t columns) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r') {
            column = 0;
        } else if (output[i] == '\n') {
            rows.emplace_back();
            column = 0;
        } else if (output.compare(i, 3, "\033[K") == 0) {
            rows.back().resize(std::min(rows.back().size(), column));
            i += 2;
        } else {
            if (column == columns) {
                rows.emplace_back();
                column = 0;
            }
            if (rows.back().size() <= column) rows.back().resize(column + 1, ' ');
            rows.back()[column++] = output[i];
        }
    }
    return rows;
}

// A line wider than the terminal wraps, and each redraw erases only its last
// row: the live line must stay narrower than the terminal. The flash runs at a
// chip's typical speed, so that the run lasts long enough for a few redraws
// (half a second) however fast the host is.
TEST_F(UpdaterOnVirtualBoard, AtThirtyFourColumnsTheProgressLineLeavesNoRowBehind) {
    std::vector<char> bitstream(2 * 65536);
    for (std::size_t i = 0; i < bitstream.size(); ++i) {
        bitstream[i] = static_cast<char>(i * 7 + i / 4096);
    }
    std::ofstream(path("fpga.bit"), std::ios::binary).write(bitstream.data(), static_cast<long>(bitstream.size()));

    const RunResult terminal = run_on_board_in_terminal({"--board", "HOLM", "--flash-timing", "typical"},
                                                        {"--usb-fpga", path("fpga.bit")}, {.columns = 34});
    EXPECT_EQ(terminal.exit_status, 0) << terminal.err.substr(0, 2000);
    const std::string& screen = terminal.err;
    const std::vector<std::string> drawn = drawings(screen);
    ASSERT_GE(drawn.size(), 3u) << screen;
    int with_time_left = 0;
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i) {
        EXPECT_LT(drawn[i].size(), 34u) << '"' << drawn[i] << '"';
        EXPECT_THAT(drawn[i], ::testing::StartsWith("Flashing FPGA "));
        with_time_left += drawn[i].ends_with(" left") ? 1 : 0;
    }
    EXPECT_GE(with_time_left, 1) << "no redraw had the rate to shorten";
    // On screen: exactly the lines before the transfer, the summary and the lines after it.
    const std::string before = screen.substr(0, screen.find(redraw));
    EXPECT_EQ(screen_rows(screen, 34), screen_rows(before + drawn.back(), 34));
}

// A terminal without TERM, or a dumb one, may not know how to erase a line:
// the plain lines, as in a pipe.
TEST_F(UpdaterOnVirtualBoard, WithoutARedrawingTerminalThePlainLines) {
    std::ofstream(path("fpga.bit"), std::ios::binary) << std::string(3 * 4096, 'x');
    for (const std::optional<std::string>& term : {std::optional<std::string>("dumb"), std::optional<std::string>()}) {
        const RunResult run =
            run_on_board_in_terminal({"--board", "HOLM"}, {"--usb-fpga", path("fpga.bit")}, {.term = term});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, plain_fpga_flash_lines(3)) << "TERM " << term.value_or("unset");
    }
}

}  // namespace
