// Several boards on one host, run as an operator runs them: the shipped
// updater under the virtual board runner, with boards at their port paths
// behind a hub, and several updaters at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "firmware_updater/updater_run_test_support.h"
#include "log/terminal_screen.h"
#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace {

using namespace updater_runs;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::lines_of;
using virtual_board::read_file;
using virtual_board::RunResult;
using virtual_board::write_file;

// The bytes of every FPGA flash write request (40 c5) in a transcript, in order.
Bytes fpga_writes(const std::vector<std::string>& transcript) {
    // Turns the hex data column of each matching transcript line back into bytes.
    // ThreeUpdatersAtOnceEachProgramTheirOwnBoard compares the result with an image, so the order
    // of the lines must be kept.
    Bytes written;
    for (const std::string& line : transcript) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Other requests, such as the "c0 c6" reads, are passed over.
        if (line.rfind("40 c5 ", 0) != 0) {
            continue;
        }
        // The data is the last space-separated column, and the +1 steps over that space. In "c0 72
        // 0000 0000 2 2 3000" the same cut would give "3000".
        const std::string data = line.substr(line.rfind(' ') + 1);
        // Two digits make one byte, so "3000" gives 0x30 and 0x00. A request without data has "-"
        // in this column: with a size of 1 the condition 0 + 1 < 1 fails and nothing is added.
        // Adding to i, not subtracting from the unsigned size, keeps an empty text from wrapping
        // round.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            written.push_back(static_cast<std::uint8_t>(std::stoi(data.substr(i, 2), nullptr, 16)));
        }
    }
    return written;
}

// Adds nothing to UpdaterRuns but a suite name of its own. ThreeBoards, Listing and AllBoards
// build on it, so the work folder and the run helpers come from the base class.
class SeveralBoards : public UpdaterRuns {};

// One run of --list. The defaults describe a run that succeeds and logs nothing, so the cases that
// list boards stop after the listing, and the refused ones give an empty listing, status 1 and the
// whole error line.
struct ListCase {
    const char* what;
    std::vector<std::string> board_options;  // "@NAME": a file NAME in the work folder
    std::vector<std::string> updater_arguments;
    const char* listing;
    int status = 0;
    const char* err = "";  // an option that --list would leave unused is refused
};

// GoogleTest finds this overload through the namespace of ListCase and prints the short name for a
// failing case. Without it the parameter would be shown as raw bytes.
void PrintTo(const ListCase& list, std::ostream* out) { *out << list.what; }

class Listing : public SeveralBoards, public ::testing::WithParamInterface<ListCase> {};

// With no board sent anything.
TEST_P(Listing, ShowsEverySupportedDeviceByPort) {
    // A copy, because GetParam() returns a reference to const and the loop below rewrites the "@"
    // options in place.
    std::vector<std::string> board_options = GetParam().board_options;
    std::vector<std::string> transcripts;
    for (std::string& option : board_options) {
        // front() needs a non-empty option, so no case may hold an empty string. "@t1" puts "t1"
        // in transcripts and becomes the full path of t1 in the work folder; options without "@"
        // go to the board runner as they are.
        if (option.front() == '@') {
            transcripts.push_back(option.substr(1));
            option = path(transcripts.back());
        }
    }
    const RunResult result = run_updater(board_options, GetParam().updater_arguments);
    EXPECT_EQ(result.exit_status, GetParam().status) << result.err;
    EXPECT_EQ(result.out, GetParam().listing);
    EXPECT_EQ(result.err, GetParam().err);
    // Holds for the refused cases too: a run that ends with an error must leave the transcript
    // just as empty as one that lists the board.
    for (const std::string& transcript : transcripts) {
        EXPECT_EQ(text_of(transcript), "") << transcript;
    }
}

// An option belongs to the board whose --port came before it, so in "three" only 1-2 runs at 480.
// A board that cannot be opened is still listed, with the libusb error as a fourth column, and the
// status stays 0. In "with operations and bad values" the answer is the --list refusal and not a
// complaint about port "x", so the combination is judged before the port is parsed.
INSTANTIATE_TEST_SUITE_P(
    Buses, Listing,
    ::testing::Values(
        ListCase{"none", {"--board", "none"}, {"--list"}, ""},
        ListCase{"one", {"--transcript", "@t"}, {"--list"}, "2-1 HOLM 5000\n"},
        // Out of order on the command line, on the two buses of one controller; neither half of the
        // hub at 2-1 is listed.
        ListCase{"three",
                 {"--port", "2-1.3", "--board", "GALEN", "--transcript", "@t1", "--port", "2-1.1", "--speed", "10000",
                  "--transcript", "@t2", "--port", "1-2", "--board", "CYBOOT", "--speed", "480", "--transcript", "@t3"},
                 {"--list"},
                 "1-2 CYBOOT 480\n2-1.1 HOLM 10000\n2-1.3 GALEN 5000\n"},
        ListCase{"one that cannot be opened",
                 {"--port", "2-1.2", "--board", "ORVANE", "--unopenable", "--port", "2-1.1", "--transcript", "@t"},
                 {"--list"},
                 "2-1.1 HOLM 5000\n2-1.2 ORVANE 5000 LIBUSB_ERROR_NO_DEVICE\n"},
        ListCase{"with output settings", {"--transcript", "@t"}, {"-q", "--no-progress", "--list"}, "2-1 HOLM 5000\n"},
        ListCase{"with operations and bad values",
                 {"--transcript", "@t"},
                 {"--usb-fw", "--usb-fpga", "--tavik-revision", "revC", "--port", "x", "--usb-read-serial", "--list"},
                 "",
                 1,
                 "Invalid programming arguments : --list runs nothing else, but --usb-fpga, --usb-fw, "
                 "--usb-read-serial and --port were given. \n"},
        ListCase{"with a flash", {"--transcript", "@t"}, {"--list", "--usb-fpga", "f.bit"}, "", 1,
                 "Invalid programming arguments : --list runs nothing else, but --usb-fpga and the file f.bit were "
                 "given. \n"},
        ListCase{"with --skip-unchanged", {"--transcript", "@t"}, {"--list", "--skip-unchanged"}, "", 1,
                 "Invalid programming arguments : --list runs nothing else, but --skip-unchanged was given. \n"},
        ListCase{"with --all", {"--transcript", "@t"}, {"--all", "--list"}, "", 1,
                 "Invalid programming arguments : --all and --list cannot be used together: --list shows every "
                 "board and sends none of them anything. \n"},
        ListCase{"with --expect", {"--transcript", "@t"}, {"--list", "--expect", "2"}, "", 1,
                 "Invalid programming arguments : --list runs nothing else, but --expect was given. \n"},
        ListCase{"with --retries", {"--transcript", "@t"}, {"--list", "--retries", "2"}, "", 1,
                 "Invalid programming arguments : --list runs nothing else, but --retries was given. \n"}));

TEST_F(SeveralBoards, TwoBoardsOfOneModelAreRefusedAndSentNothing) {
    // No --port is given, so the model name alone cannot decide between the two. The device count
    // in the log covers more than boards: it is 2 with no board at all, and 4 plus the number of
    // boards when they share one hub, here 6.
    const RunResult result =
        run_updater(joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "HOLM")}), {"--usb-read-serial"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Detected 6 USB devices ", "Found more than one candidate. Ensure only one is connected "));
    EXPECT_THAT(transcript_of("2-1.1"), ElementsAre());
    EXPECT_THAT(transcript_of("2-1.2"), ElementsAre());
}

// Two boards of one model and one of another, each starting with the same old bitstream. A run
// that picked the wrong board would therefore show up both in a transcript and in a changed flash.
class ThreeBoards : public SeveralBoards {
protected:
    void SetUp() override {
        // The base class goes first, since path() is used on the next line. A failed ASSERT in
        // SetUp makes GoogleTest skip the test body, so no test runs without old.bin.
        SeveralBoards::SetUp();
        ASSERT_TRUE(write_file(path("old.bin"), old_));
    }
    std::vector<std::string> boards() const {
        std::vector<std::string> options;
        // Only the first entry spells out std::pair. The element type is deduced from it, and the
        // entries in plain braces are converted to that type, so the first one must keep its type
        // name.
        for (const auto& [port, name] : {std::pair{"2-1.1", "HOLM"}, {"2-1.2", "HOLM"}, {"2-1.3", "GALEN"}}) {
            const auto board = board_at(port, name);
            options.insert(options.end(), board.begin(), board.end());
            // Has to follow the board's own options, because the runner gives an option to the
            // board named last before it.
            options.insert(options.end(), {"--fpga-flash-in", path("old.bin")});
        }
        return options;
    }
    // What a board's flash holds before any run: the old bitstream from address 0 and 0xFF, the
    // erased state, from there to the end.
    Bytes old_flash() const {
        Bytes flash(flash_size, 0xFF);
        std::copy(old_.begin(), old_.end(), flash.begin());
        return flash;
    }

private:
    // 100000 bytes reach beyond the first erase block of 16 * 4096 = 65536 bytes. A 10000-byte
    // image then leaves old data to preserve both in the block it shares and in the one after it.
    Bytes old_ = pseudo_random(100000, 7);
};

TEST_F(ThreeBoards, PortChoosesTheOneThatIsProgrammed) {
    // 10000 bytes need three sectors of 4096, hence the 12288 in the log. Erasing works on 16
    // sectors at a time, so sectors 3 to 15 lose their old content too and must be written again
    // after the image.
    const Bytes image = pseudo_random(10000, 42);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    // Named by the USB 2 side of its port: the board is at the SuperSpeed side.
    const RunResult result = run_updater(boards(), {"--port", "1-1.2", "--usb-fpga", path("new.bit")});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Detected 7 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ",
                            "[HAL][INFO] Size to flash 12288 ", "[HAL][INFO] Write sector 0 ",
                            "[HAL][INFO] Write sector 1 ", "[HAL][INFO] Write sector 2 ",
                            // the old bitstream after the image, in its erase sector, written back
                            "[HAL][INFO] Write sector 3 ", "[HAL][INFO] Write sector 4 ",
                            "[HAL][INFO] Write sector 5 ", "[HAL][INFO] Write sector 6 ",
                            "[HAL][INFO] Write sector 7 ", "[HAL][INFO] Write sector 8 ",
                            "[HAL][INFO] Write sector 9 ", "[HAL][INFO] Write sector 10 ",
                            "[HAL][INFO] Write sector 11 ", "[HAL][INFO] Write sector 12 ",
                            "[HAL][INFO] Write sector 13 ", "[HAL][INFO] Write sector 14 ",
                            "[HAL][INFO] Write sector 15 ", "Done ", "Please, unplug the camera to reset it "));
    EXPECT_EQ(fpga_flash_of("2-1.2"), flashed(old_flash(), image));
    // The neighbours must have been sent nothing at all, reads included, and their flash must
    // still equal the old content. 2-1.1 matters most here, being the same model as the chosen
    // board.
    for (const char* other : {"2-1.1", "2-1.3"}) {
        EXPECT_THAT(transcript_of(other), ElementsAre()) << other;
        EXPECT_EQ(fpga_flash_of(other), old_flash()) << other;
    }
}

TEST_F(ThreeBoards, NoBoardAtThePortIsNoDeviceToFlash) {
    // old.bin exists and three boards are present, so the port is the only thing that can stop
    // this run.
    const RunResult result = run_updater(boards(), {"--port", "2-1.9", "--usb-fpga", path("old.bin")});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Detected 7 USB devices ", "No supported device at USB port 2-1.9 ", "No device to flash "));
    for (const char* port : {"2-1.1", "2-1.2", "2-1.3"}) {
        EXPECT_THAT(transcript_of(port), ElementsAre()) << port;
    }
}

TEST_F(SeveralBoards, AMalformedPortEndsTheRunBeforeAnyUsbActivity) {
    // Each text breaks the form in its own way: no dash, no port, no bus, an empty number between
    // two dots, 0 below the range, 256 above it, eight ports where seven are allowed, and no
    // number at all.
    const std::vector<std::string> ports = {"1", "1-", "-1.2", "1-1..2", "1-0", "256-1", "1-1.2.3.4.5.6.7.8", "x"};
    std::string script;
    for (const std::string& port : ports) {
        // The runs follow one another in a single shell, each printing its status. The quotes keep
        // the shell from touching the port text.
        script += "$U --usb-read-serial --port '" + port + "'; echo $?; ";
    }
    const RunResult result = run_script(board_at("1-1", "HOLM"), script);
    // This is the status of the shell, whose last command is an echo, and so 0 although each
    // updater fails. The updaters' own statuses are the eight lines compared next; a port added to
    // the list needs one more "1" there.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "1\n1\n1\n1\n1\n1\n1\n1\n");
    std::vector<std::string> expected;
    for (const std::string& port : ports) {
        expected.push_back("Invalid USB port for --port: " + port);
        expected.push_back("Expected BUS-PORT[.PORT]..., as --list shows it (e.g. 2-1.4): numbers from 1 to 255, at "
                           "most 7 ports ");
    }
    EXPECT_THAT(lines_of(result.err), ElementsAreArray(expected));
    EXPECT_THAT(transcript_of("1-1"), ElementsAre());
}

// The holder waits on a system-ID request the board never answers; the second
// run must not send a thing; once the holder is killed a third run goes ahead.
TEST_F(SeveralBoards, ALockedBoardIsRefusedUntilItsHolderIsKilled) {
    auto options = joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "HOLM")});
    // Appended at the end, so the fault belongs to 2-1.2, the board named last. It has no "every"
    // and strikes one request only, which lets the third run get its answer.
    options.insert(options.end(), {"--fault", "request=0x72,kind=timeout"});
    // The long timeout is set for the holder alone and keeps it waiting until it is killed. The
    // speed line is a usable sign that the lock is taken, because a run refused by the lock stops
    // before logging it. The loop gives up after 500 * 0.02 s = 10 s, so a holder that never
    // starts cannot hang the test.
    const RunResult result = run_script(options,
                                        "LUMORA_USB_TIMEOUT_MS=100000 $U --usb-read-serial --port 2-1.2 2>holder.log & "
                                        "holder=$!; "
                                        "i=0; until grep -q 'device speed is' holder.log || [ $i -ge 500 ]; do "
                                        "  sleep 0.02; i=$((i+1)); done; "
                                        "$U --usb-read-serial --port 2-1.2 2>second.log; echo second $?; "
                                        "kill -KILL $holder; wait $holder; echo holder $?; "
                                        "$U --usb-read-serial --port 2-1.2 2>third.log; echo third $?");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // 137 is 128 + 9, the shell's status for a process ended by SIGKILL. The holder had no chance
    // to clean up, and still the third run gets the board.
    EXPECT_EQ(result.out, "second 1\nholder 137\n0xffffffffffffffff\nthird 0\n");
    EXPECT_THAT(lines_of(text_of("second.log")),
                ElementsAre("Detected 6 USB devices ", "Found HOLM device ",
                            "Another updater is using the board at USB port 2-1.2 "));
    EXPECT_THAT(lines_of(text_of("third.log")), ::testing::Contains("Serial number read is: 0xffffffffffffffff"));

    const auto transcript = transcript_of("2-1.2");
    // Counts every system-ID request whatever its outcome. If the refused second run had reached
    // the board, there would be three.
    const auto system_id_requests =
        std::count_if(transcript.begin(), transcript.end(), [](const std::string& line) { return line.rfind("c0 72", 0) == 0; });
    EXPECT_EQ(system_id_requests, 2) << "the holder's, unanswered, and the third run's";
    // An ASSERT, since the next two lines index the first two entries and must not run on a
    // shorter transcript.
    ASSERT_GE(transcript.size(), 2u);
    // The last two columns are the result and the data. -110 is Linux's ETIMEDOUT with no data;
    // the answered request below returns 2 bytes, 3000.
    EXPECT_EQ(transcript[0], "c0 72 0000 0000 2 -110 -");
    EXPECT_EQ(transcript[1], "c0 72 0000 0000 2 2 3000");
    EXPECT_THAT(transcript_of("2-1.1"), ElementsAre());
}

// The udev rule gives the boards to their operator (here the user nobody, not
// root); another local user can still list them, plant files where the locks
// were files once (/run/lock) and hold one, and try the boards' nodes. None of
// it stands in the operator's way, and the other user's own run sends nothing.
TEST_F(SeveralBoards, AUserWhoMayNotOpenABoardCanNeitherTakeNorBlockItsLock) {
    // Only root may switch to other user IDs with setpriv, which the script does for the operator
    // as well as for the stranger.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    // --node-user follows each board separately, because it applies to one board's device node.
    // Both nodes belong to user 65534, the operator; the stranger runs as 65533.
    auto options = joined({board_at("2-1.1", "HOLM"), {"--node-user", "65534"}, board_at("2-1.2", "HOLM"),
                           {"--node-user", "65534"}});
    const std::string planted = "/run/lock/lumora_cx3_updater.2-1.1.lock";
    const std::string planted_link = "/run/lock/lumora_cx3_updater.2-1.2.lock";
    // The stranger's shell opens the planted file as descriptor 9, locks it and then becomes
    // sleep, which inherits the descriptor and so keeps the lock. Its output goes to /dev/null, so
    // it does not hold the script's pipes open. The until loop ends once the file exists and a
    // second flock on it fails, or after 500 tries. Only then do the operator's runs start, so
    // they really meet a held lock file.
    const RunResult result = run_script(
        options,
        "O='setpriv --reuid=65534 --regid=65534 --clear-groups'; S='setpriv --reuid=65533 --regid=65533 "
        "--clear-groups'; "
        "rm -f " + planted + " " + planted_link + "; "
        "$S sh -c 'umask 077; ln -s /nonexistent " + planted_link + "; exec 9>" + planted +
            " && flock -n 9 && exec sleep 30' </dev/null >/dev/null 2>&1 & stranger=$!; "
        "i=0; until [ -e " + planted + " ] && ! flock -n " + planted + " true || [ $i -ge 500 ]; do "
        "  sleep 0.02; i=$((i+1)); done; "
        "$S flock -n /dev/bus/usb/001/004 true 2>/dev/null; echo stranger node $?; "
        "$S $U --usb-read-serial --port 2-1.2 2>stranger.log; echo stranger $?; "
        "$O $U --usb-read-serial --port 2-1.1 2>operator1.log; echo operator 2-1.1 $?; "
        "$O $U --usb-read-serial --port 2-1.2 2>operator2.log; echo operator 2-1.2 $?; "
        "kill $stranger; wait $stranger; rm -f " + planted + " " + planted_link);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // 66 is what flock returns for a file it cannot open, so the stranger fails at the node's
    // permissions before there is any question of a lock. Each operator run then prints its serial
    // number on standard output ahead of its status.
    EXPECT_EQ(result.out, "stranger node 66\nstranger 1\n0xffffffffffffffff\noperator 2-1.1 0\n0xffffffffffffffff\noperator 2-1.2 0\n");
    EXPECT_THAT(lines_of(text_of("stranger.log")),
                ElementsAre("Detected 6 USB devices ",
                            "Cannot open the HOLM device at USB port 2-1.2: LIBUSB_ERROR_ACCESS ",
                            "No device to flash "));
    for (const char* log : {"operator1.log", "operator2.log"}) {
        EXPECT_THAT(lines_of(text_of(log)), ::testing::Contains("Serial number read is: 0xffffffffffffffff")) << log;
    }
    // front() below must not be called on an empty transcript, so this one ends the test.
    ASSERT_FALSE(transcript_of("2-1.2").empty());
    EXPECT_EQ(transcript_of("2-1.2").front(), "c0 72 0000 0000 2 2 3000");
    // Both boards got the same operator run, so their transcripts must be equal. Any request from
    // the stranger's run on 2-1.2 would make that one longer.
    EXPECT_EQ(transcript_of("2-1.2"), transcript_of("2-1.1")) << "the stranger's run sent nothing";
}

TEST_F(SeveralBoards, ThreeUpdatersAtOnceEachProgramTheirOwnBoard) {
    const std::vector<std::pair<std::string, std::string>> boards = {
        {"2-1.1", "HOLM"}, {"2-1.2", "GALEN"}, {"2-1.3", "ORVANE"}};
    std::vector<std::string> options;
    std::string script;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const auto& [port, name] = boards[i];
        const auto board = board_at(port, name);
        options.insert(options.end(), board.begin(), board.end());
        // The second argument differs for each board, so a write that went to the wrong board
        // changes the result. 1 << 20 bytes are exactly 16 erase blocks of 65536: nothing is
        // padded and nothing written back, which is why the writes in the transcript can be
        // compared with the image itself.
        ASSERT_TRUE(write_file(path(port + ".bit"), pseudo_random(1u << 20, static_cast<std::uint32_t>(i + 1))));
        // The trailing & lets the updaters overlap, and each process ID is kept as p0, p1 or p2.
        // The files are named without a folder, while the test creates them through path(), so the
        // script relies on running in the work folder.
        script += "$U --port " + port + " --usb-fpga " + port + ".bit 2>" + port + ".log & p" + std::to_string(i) +
                  "=$!; ";
    }
    // Waits in a fixed order, so the three statuses come out in board order whichever updater ends
    // first.
    script += "for p in $p0 $p1 $p2; do wait $p; echo $?; done";
    const RunResult result = run_script(options, script);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "0\n0\n0\n") << text_of("2-1.1.log") << text_of("2-1.2.log") << text_of("2-1.3.log");
    for (const auto& [port, name] : boards) {
        const Bytes image = *read_file(path(port + ".bit"));
        EXPECT_EQ(lines_of(text_of(port + ".log")).back(), "Please, unplug the camera to reset it ") << port;
        EXPECT_EQ(fpga_flash_of(port), flashed(Bytes(flash_size, 0xFF), image)) << port;
        // The flash alone would not show a stray write that was later overwritten; the sequence of
        // writes does. Comparing inside EXPECT_TRUE keeps a failure from printing the bytes.
        EXPECT_TRUE(fpga_writes(transcript_of(port)) == image) << port << ": the board got other writes than its own";
    }
}

// More boards than a lab hub has ports, each with its own files.
TEST_F(SeveralBoards, NineBoardsOnOneHubEachWithItsOwnFiles) {
    std::vector<std::string> options;
    // The listing runs first and on untouched boards, then the nine updaters one after another, so
    // the output is the nine listed rows followed by nine statuses.
    std::string script = "$U --list; ";
    std::string listing;
    for (int i = 1; i <= 9; ++i) {
        const std::string port = "4-2." + std::to_string(i);
        // Odd ports are HOLM and even ones GALEN. The same test builds the expected listing below,
        // and both have to change together.
        const auto board = board_at(port, i % 2 ? "HOLM" : "GALEN");
        options.insert(options.end(), board.begin(), board.end());
        ASSERT_TRUE(write_file(path(port + ".bit"), pseudo_random(5000, static_cast<std::uint32_t>(i))));
        script += "$U --port " + port + " --usb-fpga " + port + ".bit 2>/dev/null; echo $?; ";
        listing += port + (i % 2 ? " HOLM 5000\n" : " GALEN 5000\n");
    }
    const RunResult result = run_script(options, script);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, listing + "0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    for (int i = 1; i <= 9; ++i) {
        const std::string port = "4-2." + std::to_string(i);
        EXPECT_EQ(fpga_flash_of(port), flashed(Bytes(flash_size, 0xFF), *read_file(path(port + ".bit")))) << port;
    }
}

// --all: one board of the case, its options after the port's own.
struct HubBoard {
    // Must be the port as the updater prints it, because the tests use it both to place the board
    // and to recognise the lines it logs.
    std::string port;
    std::string name;
    std::vector<std::string> options;  // its own after --port and --board: --fault RULE, --unopenable, ...
};

// The lines one board logs over a pipe for a 10000-byte FPGA image.
std::vector<std::string> good_board_lines(const std::string& name) {
    // 10000 bytes round up to 3 * 4096 = 12288, hence sectors 0 to 2. No written-back sectors
    // follow, unlike in ThreeBoards, because these boards start with an erased flash.
    return {"Found " + name + " device ", name + " device speed is 5000 Mbit/s ", "[HAL][INFO] Size to flash 12288 ",
            "[HAL][INFO] Write sector 0 ", "[HAL][INFO] Write sector 1 ", "[HAL][INFO] Write sector 2 ", "Done ",
            "Please, unplug the camera to reset it "};
}

// One --all run and what it must leave behind. A board named in neither good nor untouched, such
// as the two faulty ones, is checked through its summary row alone.
struct AllCase {
    const char* what;
    std::vector<HubBoard> boards;
    std::vector<std::string> options;  // besides --all --usb-fpga IMAGE
    int status;
    std::vector<std::string> unprefixed;  // the lines of no board but "Waiting up to": discovery, then the summary
    std::vector<std::string> good;        // the ports whose flash gets the image, with every plain line
    std::vector<std::string> untouched = {};  // the ports whose board is sent nothing
};

void PrintTo(const AllCase& all, std::ostream* out) { *out << all.what; }

// The case, its summary and its list of good ports are all made from this one function, so they
// cannot disagree about ports or models.
std::vector<HubBoard> nine_boards() {
    std::vector<HubBoard> boards;
    for (int i = 1; i <= 9; ++i) {
        boards.push_back({"4-2." + std::to_string(i), i % 2 ? "HOLM" : "GALEN", {}});
    }
    return boards;
}

std::vector<std::string> nine_summary() {
    // 13 is the nine boards and the 4 other devices counted with a hub. The T in the rows below is
    // what without_times() leaves in place of a measured time.
    std::vector<std::string> lines = {"Detected 13 USB devices "};
    for (const HubBoard& board : nine_boards()) {
        lines.push_back(board.port + " " + board.name + "  done in T");
    }
    lines.push_back("9 of 9 boards done");
    return lines;
}

std::vector<std::string> nine_ports() {
    std::vector<std::string> ports;
    for (const HubBoard& board : nine_boards()) {
        ports.push_back(board.port);
    }
    return ports;
}

// Belongs to the fault "request=0xc5,kind=gone,nth=2,every": the first write, sector 0, succeeds
// and the second finds the board gone, so 1 of 3 sectors is written and the run stops at sector 1.
const std::string unplugged = "Flashing stopped at sector 1, 1 of 3 sectors written: the board was unplugged or reset";

// Serves both TEST_P and TEST_F. The TEST_F tests have no parameter and must not call GetParam(),
// which GoogleTest allows only in a parameterised test; they use hub() and the inherited helpers.
class AllBoards : public SeveralBoards, public ::testing::WithParamInterface<AllCase> {
protected:
    std::vector<std::string> hub(const std::vector<HubBoard>& boards) const {
        // "No board" has to be said outright. Without any --board the runner supplies one HOLM, as
        // the case "one" of Listing shows.
        if (boards.empty()) {
            return {"--board", "none"};
        }
        std::vector<std::string> options;
        for (const HubBoard& board : boards) {
            const auto own = board_at(board.port, board.name);
            options.insert(options.end(), own.begin(), own.end());
            options.insert(options.end(), board.options.begin(), board.options.end());
        }
        return options;
    }
};

// Every line whole, each board's own prefixed with its port and in its own
// order, whatever the others do meanwhile.
TEST_P(AllBoards, EachBoardsLinesArePrefixedThenOneSummary) {
    const AllCase& all = GetParam();
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    std::vector<std::string> arguments = {"--all", "--usb-fpga", path("new.bit")};
    arguments.insert(arguments.end(), all.options.begin(), all.options.end());
    const RunResult result = run_updater(hub(all.boards), arguments);
    EXPECT_EQ(result.exit_status, all.status) << result.err;
    EXPECT_EQ(result.out, "");

    std::map<std::string, std::vector<std::string>> lines_of_port;
    std::vector<std::string> unprefixed;
    for (const std::string& line : lines_of(result.err)) {
        // The colon and space are part of the match. They keep 2-1.1 from claiming the lines of
        // 2-1.10, and they leave summary rows such as "2-1.1 HOLM  done" among the unprefixed
        // lines, where a space follows the port.
        const auto board = std::find_if(all.boards.begin(), all.boards.end(), [&line](const HubBoard& board) {
            return line.rfind(board.port + ": ", 0) == 0;
        });
        if (board == all.boards.end()) {
            // Whether the first board is there when the run starts, a slow start decides.
            if (line.rfind("Waiting up to ", 0) != 0) {
                unprefixed.push_back(without_times(line));
            }
        } else {
            // Drops the port and the two characters ": ". Lines of different boards may interleave
            // freely, but each board's own order is kept, and that order is what gets compared.
            lines_of_port[board->port].push_back(line.substr(board->port.size() + 2));
        }
    }
    EXPECT_THAT(unprefixed, ElementsAreArray(all.unprefixed));
    for (const HubBoard& board : all.boards) {
        const bool good = std::find(all.good.begin(), all.good.end(), board.port) != all.good.end();
        if (good) {
            // operator[] makes an empty list for a board that logged nothing, so such a board
            // fails the comparison with its missing lines shown.
            EXPECT_THAT(lines_of_port[board.port], ElementsAreArray(good_board_lines(board.name))) << board.port;
        }
        if (good) {
            EXPECT_EQ(fpga_flash_of(board.port), flashed(Bytes(flash_size, 0xFF), image)) << board.port;
        }
    }
    for (const std::string& port : all.untouched) {
        EXPECT_THAT(transcript_of(port), ElementsAre()) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, AllBoards,
    ::testing::Values(
        AllCase{"one", {{"2-1.1", "HOLM", {}}}, {}, 0,
                {"Detected 5 USB devices ", "2-1.1 HOLM  done in T", "1 of 1 board done"}, {"2-1.1"}},
        AllCase{"three, in port order whatever the command line's",
                {{"2-1.3", "HOLM", {}}, {"2-1.1", "GALEN", {}}, {"2-1.2", "ORVANE", {}}},
                {},
                0,
                {"Detected 7 USB devices ", "2-1.1 GALEN  done in T", "2-1.2 ORVANE  done in T",
                 "2-1.3 HOLM  done in T", "3 of 3 boards done"},
                {"2-1.1", "2-1.2", "2-1.3"}},
        AllCase{"nine", nine_boards(), {}, 0, nine_summary(), nine_ports()},
        AllCase{"one failing by a fault, one unplugged mid-run",
                {{"2-1.1", "HOLM", {}},
                 {"2-1.2", "HOLM", {"--fault", "request=0xc6,kind=corrupt,every"}},
                 {"2-1.3", "GALEN", {"--fault", "request=0xc5,kind=gone,nth=2,every"}},
                 {"2-1.4", "HOLM", {}}},
                {},
                1,
                {"Detected 8 USB devices ", "2-1.1 HOLM  done in T", "2-1.2 HOLM  FAILED: Flashed 16 error(s)",
                 "2-1.3 GALEN  FAILED: " + unplugged, "2-1.4 HOLM  done in T", "2 of 4 boards done"},
                {"2-1.1", "2-1.4"}},
        AllCase{"one that cannot be opened",
                {{"2-1.1", "HOLM", {}}, {"2-1.2", "ORVANE", {"--unopenable"}}},
                {},
                1,
                {"Detected 6 USB devices ", "2-1.1 HOLM  done in T",
                 "2-1.2 ORVANE  FAILED: Cannot open the ORVANE device at USB port 2-1.2: LIBUSB_ERROR_NO_DEVICE",
                 "1 of 2 boards done"},
                {"2-1.1"}},
        // A hub announces its boards hundreds of milliseconds apart.
        AllCase{"--wait: two more plugged in 0.3 s and 1 s after the first",
                {{"2-1.1", "HOLM", {"--plug-in-after", "200"}},
                 {"2-1.2", "GALEN", {"--plug-in-after", "500"}},
                 {"2-1.3", "HOLM", {"--plug-in-after", "1200"}}},
                {"--wait", "5"},
                0,
                {"Detected 7 USB devices ", "2-1.1 HOLM  done in T",
                 "2-1.2 GALEN  done in T", "2-1.3 HOLM  done in T", "3 of 3 boards done"},
                {"2-1.1", "2-1.2", "2-1.3"}},
        AllCase{"--expect: as many",
                {{"2-1.1", "HOLM", {}}, {"2-1.3", "GALEN", {}}},
                {"--expect", "2"},
                0,
                {"Detected 6 USB devices ", "2-1.1 HOLM  done in T", "2-1.3 GALEN  done in T", "2 of 2 boards done"},
                {"2-1.1", "2-1.3"}},
        AllCase{"--expect: fewer",
                {{"2-1.1", "HOLM", {}}, {"2-1.3", "GALEN", {}}},
                {"--expect", "3"},
                1,
                {"Detected 6 USB devices ", "Expected 3 boards, found 2 at USB ports 2-1.1, 2-1.3"},
                {},
                {"2-1.1", "2-1.3"}},
        AllCase{"--expect: more, one of them unopenable",
                {{"2-1.1", "HOLM", {}}, {"2-1.2", "ORVANE", {"--unopenable"}}, {"2-1.3", "GALEN", {}}},
                {"--expect", "2"},
                1,
                {"Detected 7 USB devices ", "Expected 2 boards, found 3 at USB ports 2-1.1, 2-1.2, 2-1.3"},
                {},
                {"2-1.1", "2-1.3"}},
        AllCase{"--expect: fewer once the wait is over",
                {{"2-1.1", "HOLM", {"--plug-in-after", "300"}}},
                {"--expect", "2", "--wait", "3"},
                1,
                {"Detected 5 USB devices ", "Expected 2 boards, found 1 at USB port 2-1.1"},
                {},
                {"2-1.1"}},
        AllCase{"with --list, refused before the board",
                {{"2-1.1", "HOLM", {}}},
                {"--list"},
                1,
                {"Invalid programming arguments : --all and --list cannot be used together: --list shows every board "
                 "and sends none of them anything. "},
                {},
                {"2-1.1"}},
        AllCase{"--expect: none found",
                {},
                {"--expect", "1"},
                1,
                {"Detected 2 USB devices ", "Expected 1 board, found none"},
                {}}));

TEST_F(AllBoards, QuietKeepsEveryFailingBoardsErrorLinesPrefixed) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    const RunResult result =
        run_updater(hub({{"2-1.1", "HOLM", {}}, {"2-1.3", "GALEN", {"--fault", "request=0xc5,kind=gone,nth=2,every"}}}),
                    {"--all", "--usb-fpga", path("new.bit"), "-q"});
    EXPECT_EQ(result.exit_status, 1);
    // With -q the good board leaves no trace, and the total is dropped too. The failure appears
    // twice: once as the board's own error line, then as its row of the summary.
    EXPECT_THAT(lines_of(result.err), ElementsAre("2-1.3: [HAL][ERROR] " + unplugged, "2-1.3 GALEN  FAILED: " + unplugged));
    EXPECT_EQ(fpga_flash_of("2-1.1"), flashed(Bytes(flash_size, 0xFF), image));
}

TEST_F(AllBoards, ReadSerialPrintsEachBoardsNumberAfterItsPort) {
    // The boards are given out of port order, and the output must still be sorted. The one at 480
    // Mbit/s fails because a HOLM must run at SuperSpeed; its failure sets the status to 1 but
    // does not hold back the numbers of the other two.
    const RunResult result = run_updater(
        joined({board_at("2-1.2", "HOLM"), {"--system-id", "0x23"}, board_at("2-1.1", "GALEN"), board_at("1-1.4", "HOLM"),
                {"--speed", "480"}}),
        {"--all", "--usb-read-serial", "-q"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "2-1.1 0xffffffffffffffff\n2-1.2 0xffffffffffffffff\n");
    const std::string slow = "HOLM device is not enumerated as a USB 3 SuperSpeed device. Found device speed: 480 Mbit/s";
    // The logged line ends in a space and the summary row does not, so the space is added to one
    // of them only.
    EXPECT_THAT(lines_of(result.err), ElementsAre("1-1.4: " + slow + " ", "1-1.4 HOLM  FAILED: " + slow));
}

// The holder waits on a system-ID request its board never answers.
TEST_F(AllBoards, ABoardAnotherUpdaterHoldsIsSkippedAndTheOthersGoAhead) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    // The fault stands between 2-1.2 and 2-1.3 and so belongs to 2-1.2, the board the holder takes
    // first.
    auto options = joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "HOLM"),
                           {"--fault", "request=0x72,kind=timeout"}, board_at("2-1.3", "GALEN")});
    const RunResult result = run_script(options,
                                        "LUMORA_USB_TIMEOUT_MS=100000 $U --usb-read-serial --port 2-1.2 2>holder.log & "
                                        "holder=$!; "
                                        "i=0; until grep -q 'device speed is' holder.log || [ $i -ge 500 ]; do "
                                        "  sleep 0.02; i=$((i+1)); done; "
                                        "$U --all --usb-fpga new.bit 2>all.log 3</dev/null; echo all $?; "
                                        "kill -KILL $holder; wait $holder");
    // The shell's own status is not compared: its last command is the wait for the killed holder,
    // which does not return 0. The echoed line carries the status that matters.
    EXPECT_EQ(result.out, "all 1\n") << result.err;
    std::vector<std::string> summary;
    for (const std::string& line : lines_of(text_of("all.log"))) {
        // Leaves out the lines of the two working boards, whose interleaving differs from run to
        // run. What remains, the lines of 2-1.2 and the unprefixed ones, has a fixed order.
        if (line.rfind("2-1.1: ", 0) != 0 && line.rfind("2-1.3: ", 0) != 0) {
            summary.push_back(without_times(line));
        }
    }
    // A board in use elsewhere is reported as skipped and not as FAILED, yet it is missing from
    // the total and the run still ends with status 1.
    EXPECT_THAT(summary, ElementsAre("Detected 7 USB devices ", "2-1.2: Found HOLM device ",
                                     "2-1.2: Another updater is using the board at USB port 2-1.2 ",
                                     "2-1.1 HOLM  done in T", "2-1.2 HOLM  skipped: another updater is using it",
                                     "2-1.3 GALEN  done in T", "2 of 3 boards done"));
    EXPECT_THAT(transcript_of("2-1.2"), ElementsAre("c0 72 0000 0000 2 -110 -"));
    for (const char* port : {"2-1.1", "2-1.3"}) {
        EXPECT_EQ(fpga_flash_of(port), flashed(Bytes(flash_size, 0xFF), image)) << port;
    }
}

// SIGINT at the third write of one board: that board finishes its first
// erase block and says so; each other one stops where its flash is whole too,
// or had already written its whole image.
TEST_F(AllBoards, ASignalStopsEveryBoardWhereItsFlashIsWhole) {
    // 100000 bytes make 25 sectors, so the image fills erase block 0 (sectors 0 to 15) and goes on
    // into block 1. A signal at the third write can then be followed by a stop at the block's end,
    // with 16 of 25 sectors written.
    const Bytes image = pseudo_random(100000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    const RunResult result =
        run_updater(joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "HOLM"),
                            {"--fault", "request=0xc5,direction=out,kind=signal,signal=2,nth=3"}, board_at("2-1.3", "GALEN")}),
                    {"--all", "--usb-fpga", path("new.bit")});
    // 128 + 2, the usual status for a run ended by SIGINT.
    EXPECT_EQ(result.exit_status, 130) << result.err;
    const std::vector<std::string> lines = lines_of(result.err);
    // The last four lines are taken with end() - 4 below, which needs at least four to exist.
    ASSERT_GE(lines.size(), 4u);
    const std::string stopped_after_block_0 =
        "  stopped: Flashing stopped by SIGINT after erase block 0, 16 of 25 sectors written: .*";
    // Where the other boards are when the signal comes depends on timing. Three ends are allowed:
    // nothing written yet, block 0 complete, or the whole image done before the signal was seen.
    const std::string stopped_or_done =
        R"(  (stopped: Flashing stopped by SIGINT (after erase block 0, 16|before erase block 0, 0) of 25 sectors )"
        R"(written: .*|done in [0-9.]+ s))";
    // Three rows in port order and the total. 2-1.2 is sure to stop early, so at most 2 of 3
    // boards can be done.
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre(::testing::MatchesRegex("2-1\\.1 HOLM" + stopped_or_done),
                            ::testing::MatchesRegex("2-1\\.2 HOLM" + stopped_after_block_0),
                            ::testing::MatchesRegex("2-1\\.3 GALEN" + stopped_or_done),
                            ::testing::MatchesRegex("[0-2] of 3 boards done")));
    // The flash after exactly one finished erase block: the first 16 * 4096 = 65536 bytes of the
    // image, and 0xFF after them.
    const Bytes whole_block = flashed(Bytes(flash_size, 0xFF), Bytes(image.begin(), image.begin() + 16 * 4096));
    const Bytes whole_image = flashed(Bytes(flash_size, 0xFF), image);
    EXPECT_TRUE(fpga_flash_of("2-1.2") == whole_block);
    for (const char* port : {"2-1.1", "2-1.3"}) {
        const Bytes flash = fpga_flash_of(port);
        // Any other content would mean a board was left in the middle of an erase block. The three
        // states match the three ends allowed in the rows above.
        EXPECT_TRUE(flash == whole_block || flash == whole_image || flash == Bytes(flash_size, 0xFF)) << port;
    }
}

// The other operations --all takes: a check of every flash, a RAM load on
// every boot loader.
TEST_F(AllBoards, VerifyOnlyAndRamLoadRunOnEveryBoard) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    ASSERT_TRUE(write_file(path("flashed.bin"), flashed(Bytes(flash_size, 0xFF), image)));
    // Only 2-1.1 starts with the image in its flash; 2-1.2 is blank. One run thus covers a check
    // that passes and one that fails, and -q leaves only the failing board's lines.
    const RunResult verified = run_updater(joined({board_at("2-1.1", "HOLM"), {"--fpga-flash-in", path("flashed.bin")},
                                                   board_at("2-1.2", "GALEN")}),
                                           {"--all", "--usb-fpga", path("new.bit"), "--verify-only", "-q"});
    EXPECT_EQ(verified.exit_status, 1);
    const std::string differs = "The FPGA flash differs from the image in 3 of 3 sectors: 0, 1, 2";
    EXPECT_THAT(lines_of(verified.err), ElementsAre("2-1.2: " + differs, "2-1.2 GALEN  FAILED: " + differs));
    // Checking may only read: a single erase or write request in the transcript would break this.
    EXPECT_THAT(transcript_of("2-1.1"), ::testing::Each(::testing::StartsWith("c0 c6 ")));

    // One section of one word at 0x40000000, entry there, checksum that word.
    ASSERT_TRUE(write_file(path("boot.img"), Bytes{'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12,
                                              0, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12}));
    auto boot_loaders = joined({board_at("2-1.1", "CYBOOT"), {"--speed", "480", "--ram-out", path("2-1.1.ram")},
                                board_at("2-1.2", "CYBOOT"), {"--speed", "480", "--ram-out", path("2-1.2.ram")}});
    const RunResult loaded = run_updater(boot_loaders, {"--all", "--usb-recov", path("boot.img")});
    EXPECT_EQ(loaded.exit_status, 0) << loaded.err;
    // Only the final line is compared, since the lines before it come from two boards working at
    // once.
    EXPECT_EQ(lines_of(loaded.err).back(), "2 of 2 boards done");
    for (const char* port : {"2-1.1", "2-1.2"}) {
        EXPECT_EQ(text_of(port + std::string(".ram")), "start 40000000\n40000000 78563412\n") << port;
    }
}

// Each board is let go when its own work ends: the one whose flash is
// written can be checked while the other waits on a request its board never
// answers, and its lock, handle and context are no longer the --all run's.
TEST_F(AllBoards, AFinishedBoardIsFreeWhileAnotherIsStillAtWork) {
    ASSERT_TRUE(write_file(path("new.bit"), pseudo_random(10000, 5)));
    // The timeout strikes the writes of 2-1.2, so that board stays busy while 2-1.1 finishes.
    const auto options = joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "GALEN"),
                                 {"--fault", "request=0xc5,direction=out,kind=timeout"}});
    // The second loop repeats the check until it succeeds, at most about 150 times, and saves the
    // status in s because the bracket tests would overwrite $?. kill -0 sends no signal and only
    // asks whether the process still exists, which proves the check passed while the --all run was
    // alive.
    const RunResult result = run_script(
        options,
        "LUMORA_USB_TIMEOUT_MS=60000 $U --all --usb-fpga new.bit 2>all.log & all=$!; "
        "i=0; until grep -q '^2-1.1: Please, unplug' all.log || [ $i -ge 500 ]; do sleep 0.02; i=$((i+1)); done; "
        // The board's lock goes a moment after its last line.
        "i=0; until $U --usb-fpga new.bit --verify-only --port 2-1.1 2>check.log; s=$?; [ $s = 0 ] || [ $i -ge 150 ]; "
        "do sleep 0.02; i=$((i+1)); done; echo check $s; "
        "kill -0 $all && echo all still at work; kill -KILL $all; wait $all");
    EXPECT_EQ(result.out, "check 0\nall still at work\n") << result.err << text_of("all.log");
    EXPECT_THAT(lines_of(text_of("check.log")), ::testing::Contains(::testing::StartsWith("The FPGA flash holds the image: ")));
}

// A RAM load is complete once the boot loader took the start request; a
// signal while the run waits for the board to come back still gives its row a reason.
TEST_F(AllBoards, ARamLoadStoppedWhileItsBoardIsAwaySaysSoInItsRow) {
    // One section of one word at 0x40000000, entry there, checksum that word.
    ASSERT_TRUE(write_file(path("boot.img"), Bytes{'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12,
                                              0, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12}));
    // The signal is raised at the second 0xa0 write and --leave-after-start takes the board away,
    // so the run is caught in its --wait for the board's return.
    const RunResult result = run_updater(
        joined({board_at("2-1.1", "CYBOOT"),
                {"--speed", "480", "--leave-after-start", "--fault", "request=0xa0,direction=out,kind=signal,signal=15,nth=2"}}),
        {"--all", "--usb-recov", path("boot.img"), "--wait", "5", "-q"});
    // 128 + 15, for SIGTERM. The load itself was complete, but the run still reports that it was
    // stopped.
    EXPECT_EQ(result.exit_status, 143) << result.err;
    // The board is placed at 2-1.1 but runs at 480 Mbit/s, so it appears on the USB 2 side of that
    // port and is reported as 1-1.1.
    const std::string stopped =
        "Stopped by SIGTERM while waiting for the board to come back at USB port 1-1.1: the image is loaded and its start "
        "was requested";
    EXPECT_THAT(lines_of(result.err), ElementsAre("1-1.1: " + stopped, "1-1.1 CYBOOT  stopped: " + stopped));
}

TEST_F(AllBoards, NoBoardIsNoDeviceToFlashAfterTheWait) {
    ASSERT_TRUE(write_file(path("new.bit"), pseudo_random(100, 5)));
    const RunResult result = run_updater({"--board", "none"}, {"--all", "--usb-fpga", path("new.bit"), "--wait", "1"});
    EXPECT_EQ(result.exit_status, 1);
    // Nothing can be plugged in here, so the waiting line is certain and can be compared; the
    // parameterised test has to drop it. Two devices are counted with no board present.
    EXPECT_THAT(lines_of(result.err),
                ElementsAre("Waiting up to 1 s for a board", "Detected 2 USB devices ", "No device to flash "));
}

// Boards plugged in together while the run waits are served together.
TEST_F(AllBoards, WaitsForBoardsPluggedInTogether) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    const RunResult result = run_updater(joined({board_at("2-1.1", "HOLM"), {"--plug-in-after", "300"},
                                                 board_at("2-1.2", "GALEN"), {"--plug-in-after", "300"}}),
                                         {"--all", "--usb-fpga", path("new.bit"), "--wait", "5", "-q"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // A quiet run in which every board succeeds prints nothing at all, neither the waiting line
    // nor a summary.
    EXPECT_EQ(result.err, "");
    for (const char* port : {"2-1.1", "2-1.2"}) {
        EXPECT_EQ(fpga_flash_of(port), flashed(Bytes(flash_size, 0xFF), image)) << port;
    }
}

// On a terminal 80 columns wide: the boards' other lines scroll above one
// row per board, each row narrower than the terminal, then the summary.
TEST_F(AllBoards, OnATerminalEachBoardHasOneLiveRowThenTheSummary) {
    // 200000 bytes round up to 49 sectors, 200704 bytes or exactly 196.0 KiB, which is the size
    // the finished rows show.
    const Bytes image = pseudo_random(200000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    std::vector<std::string> command = {"env", "LUMORA_LOG_LEVEL=INFO", virtual_board::runner_path()};
    const auto boards = joined({board_at("2-1.1", "HOLM"), board_at("2-1.2", "GALEN"),
                                {"--fault", "request=0xc5,kind=gone,nth=20,every"}, board_at("2-1.10", "HOLM")});
    command.insert(command.end(), boards.begin(), boards.end());
    // The "--" ends the runner's own options; what follows is the command line of the updater it
    // starts.
    command.insert(command.end(), {"--", updater(), "--all", "--usb-fpga", path("new.bit")});
    const RunResult result = virtual_board::run_in_terminal(command, time_limit);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    // Replays the raw output, cursor movements included, into the rows a viewer would finally see.
    // The checks below are about that screen, not about the stream of text.
    const std::vector<std::string> screen = Lumora::terminalScreen(result.err);
    // Seven rows at the foot: three live rows, three summary rows and the total.
    ASSERT_GE(screen.size(), 7u) << result.err;
    const std::vector<std::string> foot(screen.end() - 7, screen.end());
    // A row of 80 characters or more could wrap, and redrawing it in place would then count the
    // wrong number of lines.
    for (std::size_t row = 0; row < 3; ++row) {
        EXPECT_LT(foot[row].size(), 80u) << foot[row];
    }
    // The fault hits the 20th write. Sectors 0 to 18 are written by then, so the run stops at
    // sector 19 with 19 of 49 done.
    const std::string stopped = "Flashing stopped at sector 19, 19 of 49 sectors written: the board was unplugged or reset";
    EXPECT_THAT(foot[0], ::testing::MatchesRegex(R"(2-1\.1  Flashing FPGA: 196\.0 KiB in [0-9]+\.[0-9] s, every sector verified)"));
    // The live row is cut to 79 characters, one below the width, while the summary row further
    // down repeats the reason in full.
    EXPECT_EQ(foot[1], ("2-1.2  FAILED: " + stopped).substr(0, 79));
    // 2-1.10 comes after 2-1.2, so ports are ordered by number; sorted as text it would stand
    // before it.
    EXPECT_THAT(foot[2], ::testing::MatchesRegex(R"(2-1\.10  Flashing FPGA: 196\.0 KiB in [0-9]+\.[0-9] s, every sector verified)"));
    EXPECT_THAT(std::vector<std::string>(foot.begin() + 3, foot.end()),
                ElementsAre(::testing::MatchesRegex(R"(2-1\.1 HOLM  done in [0-9]+\.[0-9] s)"),
                            "2-1.2 GALEN  FAILED: " + stopped,
                            ::testing::MatchesRegex(R"(2-1\.10 HOLM  done in [0-9]+\.[0-9] s)"), "2 of 3 boards done"));
    // The error also stays in the scrolled part, whole and prefixed. The sector lines must not
    // appear there even though the log level is INFO.
    EXPECT_THAT(screen, ::testing::Contains("2-1.2: [HAL][ERROR] " + stopped));
    EXPECT_THAT(screen, ::testing::Not(::testing::Contains(::testing::HasSubstr("Write sector"))));
}

}  // namespace
