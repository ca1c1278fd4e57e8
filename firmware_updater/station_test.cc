// --station as a factory line runs it: the shipped updater under the virtual
// board runner, with boards plugged in at a hub's ports, by the runner's plan
// or by its scripted operator, who plugs in new blank boards one after the
// other and does what each port's row asks; and the station's record of
// every visit, as a script reads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_updater/updater_run_test_support.h"
#include "log/terminal_screen.h"
#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace {

using namespace updater_runs;
using json = nlohmann::json;
using ::testing::ElementsAre;
using virtual_board::lines_of;
using virtual_board::read_file;
using virtual_board::write_file;


// A station on a hub: each port served on its own until a signal stops it.
class Station : public UpdaterRuns {
protected:
    // The station's lines of `port` (without the prefix), then those of no port.
    static std::vector<std::string> lines_at(const std::string& log, const std::string& port) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(log)) {
            if (line.rfind(port + ": ", 0) == 0) {
                lines.push_back(without_times(line.substr(port.size() + 2)));
            }
        }
        return lines;
    }
    static std::vector<std::string> unprefixed(const std::string& log) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(log)) {
            if (!std::regex_search(line, std::regex("^[0-9]+-[0-9.]+: "))) {
                lines.push_back(without_times(line));
            }
        }
        return lines;
    }
    // The station in the work folder with `arguments`, sent SIGTERM once its
    // log holds `instructions` lines that tell the operator what to do.
    RunResult run_station(const std::vector<std::string>& boards, const std::string& arguments, int instructions) const {
        return run_script(boards, "$U --station " + arguments + " 2>station.log & p=$!; i=0; "
                                  "until [ $(grep -c ': take it out\\|: plug it in again' station.log) -ge " +
                                      std::to_string(instructions) +
                                      " ] || [ $i -ge 500 ]; do sleep 0.02; i=$((i+1)); done; "
                                      "kill -TERM $p; wait $p; echo status $?");
    }
    std::vector<std::string> ledger() const { return lines_of(text_of("ledger.txt")); }

    // The scripted operator at `ports` (comma-separated), `boards` new boards at each, as
    // quick as a test needs it; its files go to op/.
    std::vector<std::string> operator_at(const std::string& ports, int boards, const std::vector<std::string>& own) const {
        std::filesystem::create_directory(path("op"));
        std::vector<std::string> options = {"--operator", ports, "--operator-boards", std::to_string(boards),
                                            "--handling", "100", "--settle", "200", "--restart-after", "200",
                                            "--operator-dir", path("op")};
        options.insert(options.end(), own.begin(), own.end());
        return options;
    }
    // The lines of the operator's file `name` in op/, without the times of events.txt.
    std::vector<std::string> operator_file(const std::string& name) const {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(text_of("op/" + name))) {
            lines.push_back(std::regex_replace(line, std::regex("^[0-9]+ "), ""));
        }
        return lines;
    }
    // Standard output, JSON Lines only, valid: its results and the run's object, in order.
    std::vector<json> objects_of(const std::string& out) const {
        const std::vector<json> objects = results_of(out);
        write_file(path("out.jsonl"), out);
        expect_valid_objects({path("out.jsonl")});
        return objects;
    }
};

// Each port's visits in order.
std::map<std::string, std::vector<json>> visits_by_port(const std::vector<json>& objects) {
    std::map<std::string, std::vector<json>> visits;
    for (const json& object : objects) {
        if (object["type"] == "result") {
            EXPECT_EQ(object["operation"], "station");
            visits[object["board"]["port"]].push_back(object);
        }
    }
    return visits;
}

std::vector<std::string> operations_of(const json& visit) {
    std::vector<std::string> operations;
    for (const json& step : visit["steps"]) {
        operations.push_back(step["operation"]);
    }
    return operations;
}

// "0x0000000000001234" as the EEPROM holds it: "3412000000000000".
std::string eeprom_bytes(const std::string& serial) {
    std::string bytes;
    for (std::size_t i = serial.size(); i > 2; i -= 2) {
        bytes += serial.substr(i - 2, 2);
    }
    return bytes;
}

// The ledger's claims in order, by number ("0x..."), with the port that claimed each.
std::vector<std::pair<std::string, std::string>> claims_of(const std::vector<std::string>& ledger) {
    std::vector<std::pair<std::string, std::string>> claims;
    static const std::regex claim("claim ([0-9a-f]{16}) ([0-9.-]+) .*");
    for (const std::string& line : ledger) {
        std::smatch match;
        if (std::regex_match(line, match, claim)) {
            claims.emplace_back("0x" + match[1].str(), match[2].str());
        }
    }
    return claims;
}

// The serial numbers the visits of `objects` wrote.
std::set<std::string> serials_written(const std::vector<json>& objects) {
    std::set<std::string> serials;
    for (const json& object : objects) {
        if (object["type"] == "result" && object["serial"].is_object() && object["serial"]["action"] == "written") {
            EXPECT_TRUE(serials.insert(object["serial"]["value"]).second) << object["serial"];
        }
    }
    return serials;
}

const std::string claim_time = " [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
const std::string stopping = "Stopping on SIGTERM: no new board is served, the boards in progress end where their flash is whole";

// Three boards plugged in one after another: each port serves its own as it comes,
// the one whose flash reads back wrong fails and gets no number, the others
// get the next numbers of the ledger in the order they asked.
TEST_F(Station, StaggeredBoardsAreEachServedOnTheirPortAndOneFailingStopsNoOther) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    ASSERT_TRUE(write_file(path("ledger.txt"), Bytes{'r', 'a', 'n', 'g', 'e', ' ', '4', 'd', '2', ' ', '4', 'd', 'f', '\n'}));
    const auto boards = joined({board_at("2-1.1", "HOLM"), {"--plug-in-after", "100", "--eeprom-out", path("2-1.1.eeprom")},
                                board_at("2-1.2", "GALEN"), {"--plug-in-after", "400", "--fault", "request=0xc6,kind=corrupt,every"},
                                board_at("2-1.3", "HOLM"), {"--plug-in-after", "1000", "--system-id", "0x23"}});
    const RunResult result = run_station(
        boards, "--usb-fpga new.bit --serial-from ledger.txt --port 2-1.1 --port 2-1.2 --port 2-1.3", 3);
    EXPECT_EQ(result.out, "status 143\n") << result.err << text_of("station.log");
    const std::string log = text_of("station.log");
    EXPECT_THAT(unprefixed(log), ElementsAre("Station serving USB ports 2-1.1, 2-1.2, 2-1.3 until stopped", stopping,
                                             "2-1.1  1 board done, 0 failed", "2-1.2  0 boards done, 1 failed",
                                             "2-1.3  1 board done, 0 failed", "2 boards done, 1 failed at 3 ports"));
    const auto first = lines_at(log, "2-1.1");
    ASSERT_FALSE(first.empty()) << log;
    EXPECT_EQ(first.front(), "Waiting for a board ");
    EXPECT_EQ(first.back(), "HOLM: take it out: done in T, serial number 0x00000000000004d2");
    const auto second = lines_at(log, "2-1.2");
    ASSERT_FALSE(second.empty()) << log;
    EXPECT_EQ(second.back(), "GALEN: take it out: FAILED: Flashed 16 error(s)");
    const auto third = lines_at(log, "2-1.3");
    ASSERT_FALSE(third.empty()) << log;
    EXPECT_EQ(third.back(), "HOLM: take it out: done in T, serial number 0x00000000000004d3");
    EXPECT_THAT(ledger(), ElementsAre("range 4d2 4df", ::testing::MatchesRegex("claim 00000000000004d2 2-1\\.1" + claim_time),
                                      "done 00000000000004d2",
                                      ::testing::MatchesRegex("claim 00000000000004d3 2-1\\.3" + claim_time),
                                      "done 00000000000004d3"));
    // The EEPROM keeps it least significant byte first; the flash record, most first, in sector 600.
    const Bytes eeprom = read_file(path("2-1.1.eeprom")).value_or(Bytes());
    ASSERT_GE(eeprom.size(), 8u);
    EXPECT_EQ(Bytes(eeprom.begin(), eeprom.begin() + 8), (Bytes{0xd2, 0x04, 0, 0, 0, 0, 0, 0}));
    Bytes expected = flashed(Bytes(flash_size, 0xFF), image);
    EXPECT_EQ(fpga_flash_of("2-1.1"), expected);
    std::copy_n(Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xd3}.begin(), 8, expected.begin() + 600 * 4096);
    const Bytes record_board = fpga_flash_of("2-1.3");
    EXPECT_TRUE(record_board == expected);
}

const Bytes boot_image = {'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12,
                          0, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12};

// A new board starts in its boot loader: the station loads the flash
// programmer into its RAM, follows it back to the port, writes both flashes
// and asks for a power cycle, with the serial number still to come.
TEST_F(Station, ABlankBoardGoesFromItsBootLoaderToFlashedAndIsToBePluggedInAgain) {
    const Bytes bitstream = pseudo_random(10000, 5);
    const Bytes firmware = pseudo_random(3000, 7);
    ASSERT_TRUE(write_file(path("new.bit"), bitstream));
    ASSERT_TRUE(write_file(path("fw.img"), firmware));
    ASSERT_TRUE(write_file(path("boot.img"), boot_image));
    ASSERT_TRUE(write_file(path("ledger.txt"), Bytes{'r', 'a', 'n', 'g', 'e', ' ', '1', ' ', '9', '\n'}));
    const std::vector<std::string> boards = {"--port", "1-1.1", "--board", "CYBOOT", "--speed", "480", "--leave-after-start",
                                             "--plug-in-after", "100", "--ram-out", path("ram.txt"), "--port", "1-1.1",
                                             "--board", "CYFLASH", "--back-after", "300", "--fpga-flash-out",
                                             path("fpga.bin"), "--fw-flash-out", path("fw.bin")};
    const RunResult result = run_station(
        boards, "--usb-recov boot.img --usb-fw fw.img --usb-fpga new.bit --serial-from ledger.txt", 1);
    EXPECT_EQ(result.out, "status 143\n") << result.err << text_of("station.log");
    const std::string log = text_of("station.log");
    const auto lines = lines_at(log, "1-1.1");
    for (const char* line : {"Found CYBOOT device ", "Firmware loaded to ram ", "Found CYFLASH device "}) {
        EXPECT_THAT(lines, ::testing::Contains(line)) << log;
    }
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "The board came back at USB port 2-1\\.1 as CYFLASH after [0-9.]+ s ")));
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines.back(),
              "CYFLASH: plug it in again: the new firmware needs a power cycle before the serial number can be written");
    // Without --port the port is where the board turned up, and stays one port on both its sides.
    EXPECT_THAT(unprefixed(log), ElementsAre("Station serving every USB port until stopped", stopping,
                                             "1-1.1  0 boards done, 0 failed, 1 to plug in again",
                                             "0 boards done, 0 failed at 1 port"));
    EXPECT_EQ(text_of("ram.txt"), "start 40000000\n40000000 78563412\n");
    EXPECT_TRUE(read_file(path("fpga.bin")) == flashed(Bytes(flash_size, 0xFF), bitstream));
    Bytes firmware_flash(flash_size, 0xFF);
    std::fill_n(firmware_flash.begin(), (firmware.size() + 255) / 256 * 256, 0);
    std::copy(firmware.begin(), firmware.end(), firmware_flash.begin());
    EXPECT_TRUE(read_file(path("fw.bin")) == firmware_flash);
    EXPECT_THAT(ledger(), ElementsAre("range 1 9"));
}

// SIGTERM in the middle of a flash: the block in progress is finished, no
// new board is taken, the summary says which board was caught mid-way.
TEST_F(Station, SigtermFinishesTheBlockInProgressAndTheSummarySaysWhereEachPortWas) {
    const Bytes image = pseudo_random(100000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    const RunResult result =
        run_updater(joined({board_at("2-1.1", "HOLM"), {"--fault", "request=0xc5,direction=out,kind=signal,signal=15,nth=3"},
                            board_at("2-1.2", "GALEN"), {"--plug-in-after", "60000"}}),
                    {"--station", "--usb-fpga", path("new.bit"), "--port", "2-1.1", "--port", "2-1.2", "-q"});
    EXPECT_EQ(result.exit_status, 143) << result.err;
    const std::string stopped =
        "Flashing stopped by SIGTERM after erase block 0, 16 of 25 sectors done: the flash holds the new image from "
        "sector 0 up to sector 15 and its old contents after it; run the same command again";
    const auto lines = lines_of(result.err);
    // -q keeps the Error lines: the port where nothing went wrong says nothing.
    EXPECT_THAT(lines, ElementsAre("2-1.1: [HAL][ERROR] " + stopped, "2-1.1: HOLM: stopped: " + stopped,
                                   "2-1.1  0 boards done, 0 failed; HOLM stopped mid-way: " + stopped));
    EXPECT_EQ(fpga_flash_of("2-1.1"), flashed(Bytes(flash_size, 0xFF), Bytes(image.begin(), image.begin() + 16 * 4096)));
}

// The ledger is checked before any board: one that cannot serve ends the run
// with nothing sent. A board whose serial number is set keeps it and takes
// none; once the range is used up, the station stops.
TEST_F(Station, ABoardWithItsSerialNumberKeepsItAndARangeUsedUpStopsTheStation) {
    const std::string ledger_path = path("ledger.txt");
    const RunResult refused = run_updater(board_at("2-1.1", "HOLM"), {"--station", "--serial-from", ledger_path});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(lines_of(refused.err),
                ElementsAre("Cannot read the serial number ledger " + ledger_path + ": No such file or directory"));
    EXPECT_THAT(transcript_of("2-1.1"), ElementsAre());

    ASSERT_TRUE(write_file(ledger_path, Bytes{'r', 'a', 'n', 'g', 'e', ' ', '7', ' ', '7', '\n'}));
    ASSERT_TRUE(write_file(path("set.eeprom"), Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    const auto boards = joined({board_at("2-1.1", "HOLM"), {"--plug-in-after", "100", "--eeprom-out", path("2-1.1.eeprom")},
                                board_at("2-1.2", "GALEN"), {"--plug-in-after", "400", "--eeprom-in", path("set.eeprom")},
                                board_at("2-1.3", "HOLM"), {"--plug-in-after", "1000"}});
    const RunResult result = run_updater(
        boards, {"--station", "--serial-from", ledger_path, "--port", "2-1.1", "--port", "2-1.2", "--port", "2-1.3"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const std::string used_up = "The serial number ledger " + ledger_path +
                                " is used up: every number of its range 0x0000000000000007 to 0x0000000000000007 is claimed";
    EXPECT_THAT(unprefixed(result.err),
                ElementsAre("Station serving USB ports 2-1.1, 2-1.2, 2-1.3 until stopped",
                            "Stopping: the serial number ledger " + ledger_path + " is used up; no new board is served",
                            "2-1.1  1 board done, 0 failed", "2-1.2  1 board done, 0 failed",
                            "2-1.3  0 boards done, 1 failed", "2 boards done, 1 failed at 3 ports"));
    EXPECT_EQ(lines_at(result.err, "2-1.1").back(), "HOLM: take it out: done in T, serial number 0x0000000000000007");
    EXPECT_THAT(lines_at(result.err, "2-1.2"),
                ::testing::Contains("Serial number 0x0000000000001234 is set already: none is claimed"));
    EXPECT_EQ(lines_at(result.err, "2-1.2").back(), "GALEN: take it out: done in T, serial number 0x0000000000001234");
    EXPECT_EQ(lines_at(result.err, "2-1.3").back(), "HOLM: take it out: FAILED: " + used_up);
    EXPECT_THAT(ledger(), ElementsAre("range 7 7", ::testing::MatchesRegex("claim 0000000000000007 2-1\\.1" + claim_time),
                                      "done 0000000000000007"));
    const Bytes eeprom = read_file(path("2-1.1.eeprom")).value_or(Bytes());
    ASSERT_GE(eeprom.size(), 8u);
    EXPECT_EQ(Bytes(eeprom.begin(), eeprom.begin() + 8), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    for (const char* port : {"2-1.2", "2-1.3"}) {
        EXPECT_THAT(transcript_of(port), ::testing::Each(::testing::Not(::testing::StartsWith("40 ba ")))) << port;
    }
}

// On a terminal each port has its row, which says what to do with its board,
// and the other lines scroll above; Ctrl-C ends the station with its summary.
TEST_F(Station, OnATerminalEachPortHasARowThatTellsTheOperatorWhatToDo) {
    ASSERT_TRUE(write_file(path("new.bit"), pseudo_random(10000, 5)));
    std::vector<std::string> command = {"env", "LUMORA_LOG_LEVEL=INFO", virtual_board::runner_path()};
    const auto boards = board_at("2-1.1", "HOLM");
    command.insert(command.end(), boards.begin(), boards.end());
    command.insert(command.end(),
                   {"--", updater(), "--station", "--usb-fpga", path("new.bit"), "--port", "2-1.1", "--port", "2-1.2"});
    virtual_board::TerminalSetting terminal;
    terminal.keys = "\x03";
    terminal.type_after = "2-1.1  HOLM: take it out";
    const RunResult result = virtual_board::run_in_terminal(command, time_limit, terminal);
    EXPECT_EQ(result.exit_status, 130) << result.err;
    std::vector<std::string> screen = Lumora::terminalScreen(result.err);
    ASSERT_GE(screen.size(), 5u) << result.err;
    std::transform(screen.begin(), screen.end(), screen.begin(), without_times);
    EXPECT_THAT(screen, ::testing::Contains("Stopping on SIGINT: no new board is served, the boards in progress end "
                                            "where their flash is whole"));
    EXPECT_THAT(std::vector<std::string>(screen.end() - 5, screen.end()),
                ElementsAre("2-1.1  HOLM: take it out: done in T", "2-1.2  waiting for a board",
                            "2-1.1  1 board done, 0 failed", "2-1.2  0 boards done, 0 failed", "1 board done, 0 failed at 2 ports"));
    EXPECT_THAT(screen, ::testing::Contains("2-1.1: HOLM: take it out: done in T"));
    EXPECT_THAT(screen, ::testing::Not(::testing::Contains(::testing::HasSubstr("Write sector"))));
}

// Camera boards whose controller flash holds their firmware, two at each of
// four ports, the first at each port a while after the one before: each port
// is served as its boards come, each board gets the bitstream and the next
// number of the ledger in one visit and is taken out, and the record has one
// result per visit, then the run's.
TEST_F(Station, StaggeredBoardsOnFourPortsAreEachServedAsTheyComeAndRecorded) {
    ASSERT_TRUE(write_file(path("new.bit"), pseudo_random(10000, 5)));
    ASSERT_TRUE(write_file(path("fw.img"), boot_image));
    ASSERT_TRUE(write_file(path("ledger.txt"), std::string("range 100 1ff\n")));
    const RunResult result =
        run_updater(operator_at("2-1.1,2-1.2,2-1.3,2-1.4", 2, {"--stagger", "150", "--fw-flash-in", path("fw.img")}),
                    {"--station", "--usb-fpga", path("new.bit"), "--serial-from", path("ledger.txt"), "--json",
                     "--record", path("record.jsonl")});
    EXPECT_EQ(result.exit_status, 143) << result.err;
    EXPECT_THAT(operator_file("counts.txt"),
                ElementsAre("2-1.1 plugged 2 replugged 0 taken-out 2", "2-1.2 plugged 2 replugged 0 taken-out 2",
                            "2-1.3 plugged 2 replugged 0 taken-out 2", "2-1.4 plugged 2 replugged 0 taken-out 2"));
    EXPECT_THAT(unprefixed(result.err),
                ElementsAre("Station serving every USB port until stopped", stopping, "2-1.1  2 boards done, 0 failed",
                            "2-1.2  2 boards done, 0 failed", "2-1.3  2 boards done, 0 failed",
                            "2-1.4  2 boards done, 0 failed", "8 boards done, 0 failed at 4 ports"));
    const std::vector<json> objects = objects_of(result.out);
    ASSERT_EQ(objects.size(), 9u) << result.out;
    const json& run_object = objects.back();
    EXPECT_EQ(run_object["type"], "run");
    EXPECT_EQ(run_object["operation"], "station");
    EXPECT_EQ(run_object["result"], "stopped");
    EXPECT_EQ(run_object["class"], "stopped");
    EXPECT_EQ(run_object["boards"], json({{"found", 8}, {"done", 8}, {"failed", 0}, {"stopped", 0}, {"skipped", 0}}));
    std::vector<json> recorded;
    for (const std::string& line : lines_of(text_of("record.jsonl"))) {
        recorded.push_back(parsed(line).value_or(json()));
    }
    EXPECT_EQ(recorded, objects);
    const std::string image_sha = sha256sum(path("new.bit"));
    const auto visits = visits_by_port(objects);
    EXPECT_EQ(visits.size(), 4u);
    for (const auto& [port, at_port] : visits) {
        ASSERT_EQ(at_port.size(), 2u) << port;
        for (std::size_t n = 0; n < at_port.size(); ++n) {
            const json& visit = at_port[n];
            EXPECT_EQ(visit["result"], "done") << visit;
            EXPECT_EQ(visit["next"], "take-out");
            EXPECT_EQ(operations_of(visit), (std::vector<std::string>{"flash-fpga", "write-serial"}));
            EXPECT_EQ(visit["steps"][0]["input"]["sha256"], image_sha);
            EXPECT_EQ(visit["steps"][0]["flash"]["readback_sha256"], image_sha);
            // The board the operator took out holds the number its visit says.
            EXPECT_THAT(operator_file(port + "-" + std::to_string(n + 1) + ".txt"),
                        ::testing::Contains("eeprom-serial " + eeprom_bytes(visit["serial"]["value"])));
        }
    }
    std::set<std::string> claimed;
    for (const auto& [number, port] : claims_of(ledger())) {
        claimed.insert(number);
    }
    EXPECT_EQ(claimed.size(), 8u);
    EXPECT_EQ(serials_written(objects), claimed);
}

// The board at 2-1.4 reads back wrong: it fails there once, gets no number
// and is left alone until someone takes it out, while the operator's boards at
// the other ports are served one after the other.
TEST_F(Station, ABoardFailingOnOnePortIsLeftAloneWhileTheOtherPortsGoOn) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    ASSERT_TRUE(write_file(path("fw.img"), boot_image));
    ASSERT_TRUE(write_file(path("ledger.txt"), std::string("range 100 1ff\n")));
    const auto boards = joined({board_at("2-1.4", "GALEN"), {"--plug-in-after", "300", "--fault", "request=0xc6,kind=corrupt,every"},
                                operator_at("2-1.1,2-1.2,2-1.3", 2, {"--fw-flash-in", path("fw.img")})});
    const RunResult result =
        run_updater(boards, {"--station", "--usb-fpga", path("new.bit"), "--serial-from", path("ledger.txt"), "--port",
                             "2-1.1", "--port", "2-1.2", "--port", "2-1.3", "--port", "2-1.4", "--json"});
    EXPECT_EQ(result.exit_status, 143) << result.err;
    EXPECT_THAT(operator_file("counts.txt"),
                ElementsAre("2-1.1 plugged 2 replugged 0 taken-out 2", "2-1.2 plugged 2 replugged 0 taken-out 2",
                            "2-1.3 plugged 2 replugged 0 taken-out 2"));
    EXPECT_THAT(unprefixed(result.err),
                ElementsAre("Station serving USB ports 2-1.1, 2-1.2, 2-1.3, 2-1.4 until stopped", stopping,
                            "2-1.1  2 boards done, 0 failed", "2-1.2  2 boards done, 0 failed",
                            "2-1.3  2 boards done, 0 failed", "2-1.4  0 boards done, 1 failed",
                            "6 boards done, 1 failed at 4 ports"));
    const auto failed_lines = lines_at(result.err, "2-1.4");
    EXPECT_EQ(std::count_if(failed_lines.begin(), failed_lines.end(),
                            [](const std::string& line) { return line.find(": take it out") != std::string::npos; }),
              1);
    EXPECT_EQ(failed_lines.back(), "GALEN: take it out: FAILED: Flashed 16 error(s)");
    const auto visits = visits_by_port(objects_of(result.out));
    ASSERT_EQ(visits.count("2-1.4"), 1u);
    ASSERT_EQ(visits.at("2-1.4").size(), 1u);
    const json& failed = visits.at("2-1.4").front();
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["class"], "verify-mismatch");
    EXPECT_EQ(failed["error"], "Flashed 16 error(s)");
    EXPECT_EQ(failed["exit_status"], 1);
    EXPECT_EQ(failed["next"], "take-out");
    EXPECT_EQ(failed["serial"], nullptr);
    EXPECT_EQ(operations_of(failed), std::vector<std::string>{"flash-fpga"});
    EXPECT_EQ(failed["steps"][0]["result"], "failed");
    EXPECT_NE(failed["steps"][0]["flash"]["readback_sha256"], sha256sum(path("new.bit")));
    for (const char* port : {"2-1.1", "2-1.2", "2-1.3"}) {
        ASSERT_EQ(visits.count(port), 1u) << port;
        for (const json& visit : visits.at(port)) {
            EXPECT_EQ(visit["result"], "done") << visit;
        }
        EXPECT_EQ(visits.at(port).size(), 2u) << port;
    }
    const auto claims = claims_of(ledger());
    EXPECT_EQ(claims.size(), 6u);
    for (const auto& [number, port] : claims) {
        EXPECT_NE(port, "2-1.4") << number;
    }
    EXPECT_EQ(fpga_flash_of("2-1.4").size(), flash_size);
}

// A new board starts in its boot loader with both flashes erased: the RAM
// load makes it the flash programmer, which gets both flashes and is to be
// plugged in again; powered again it starts the camera's new firmware and
// gets its number from the ledger, read back; then it is taken out.
TEST_F(Station, ABlankBoardGoesFromItsBootLoaderToItsSerialNumber) {
    const Bytes bitstream = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), bitstream));
    ASSERT_TRUE(write_file(path("fw.img"), boot_image));
    ASSERT_TRUE(write_file(path("boot.img"), boot_image));
    ASSERT_TRUE(write_file(path("ledger.txt"), std::string("range 1234 1240\n")));
    // The flashes as the writes leave them: padded with zeros to whole sectors (256 and 4096 bytes).
    Bytes firmware_flash = boot_image;
    firmware_flash.resize(256, 0x00);
    ASSERT_TRUE(write_file(path("fw-flash.bin"), firmware_flash));
    Bytes fpga_flash = bitstream;
    fpga_flash.resize(12288, 0x00);
    ASSERT_TRUE(write_file(path("fpga-flash.bin"), fpga_flash));
    const RunResult result = run_updater(
        operator_at("2-1.1", 1, {}), {"--station", "--usb-recov", path("boot.img"), "--usb-fw", path("fw.img"),
                                       "--usb-fpga", path("new.bit"), "--serial-from", path("ledger.txt"), "--port",
                                       "2-1.1", "--json", "--record", path("record.jsonl")});
    EXPECT_EQ(result.exit_status, 143) << result.err;
    EXPECT_THAT(operator_file("events.txt"),
                ElementsAre("2-1.1 1 plug-in CYBOOT", "2-1.1 1 left CYBOOT", "2-1.1 1 back CYFLASH",
                            "2-1.1 1 replug HOLM", "2-1.1 1 take-out HOLM"));
    const auto summary = operator_file("2-1.1-1.txt");
    EXPECT_THAT(summary, ::testing::IsSupersetOf({std::string("identity HOLM"),
                                                  "fw-flash 256 " + sha256sum(path("fw-flash.bin")),
                                                  "fpga-flash 12288 " + sha256sum(path("fpga-flash.bin")),
                                                  std::string("eeprom-serial 3412000000000000")}));
    const auto rows = lines_at(result.err, "2-1.1");
    EXPECT_THAT(rows, ::testing::Contains("CYFLASH: plug it in again: the new firmware needs a power cycle before "
                                          "the serial number can be written"));
    // The board's last word; the port may have gone back to waiting before the stop reached the station.
    auto last = std::find_if(rows.rbegin(), rows.rend(), [](const std::string& row) { return row != "Waiting for a board "; });
    ASSERT_NE(last, rows.rend());
    EXPECT_EQ(*last, "HOLM: take it out: done in T, serial number 0x0000000000001234");
    EXPECT_THAT(ledger(), ElementsAre("range 1234 1240", ::testing::MatchesRegex("claim 0000000000001234 2-1\\.1" + claim_time),
                                      "done 0000000000001234"));

    const std::vector<json> objects = objects_of(result.out);
    ASSERT_EQ(objects.size(), 3u) << result.out;
    EXPECT_EQ(lines_of(text_of("record.jsonl")).size(), 3u);
    const json& flashed_visit = objects[0];
    EXPECT_EQ(flashed_visit["result"], "done");
    EXPECT_EQ(flashed_visit["next"], "plug-in-again");
    EXPECT_EQ(flashed_visit["board"]["name"], "CYFLASH");
    EXPECT_EQ(flashed_visit["serial"], nullptr);
    EXPECT_EQ(operations_of(flashed_visit), (std::vector<std::string>{"load-ram", "flash-fpga", "flash-firmware"}));
    const json& ram_load = flashed_visit["steps"][0];
    EXPECT_EQ(ram_load["board"]["name"], "CYBOOT");
    EXPECT_EQ(ram_load["board"]["port"], "1-1.1");
    EXPECT_EQ(ram_load["input"]["sha256"], sha256sum(path("boot.img")));
    EXPECT_EQ(flashed_visit["steps"][1]["flash"]["readback_sha256"], sha256sum(path("new.bit")));
    EXPECT_EQ(flashed_visit["steps"][2]["flash"]["readback_sha256"], sha256sum(path("fw.img")));
    const json& numbered_visit = objects[1];
    EXPECT_EQ(numbered_visit["result"], "done");
    EXPECT_EQ(numbered_visit["next"], "take-out");
    EXPECT_EQ(numbered_visit["board"]["name"], "HOLM");
    EXPECT_EQ(operations_of(numbered_visit), (std::vector<std::string>{"flash-fpga", "flash-firmware", "write-serial"}));
    EXPECT_EQ(numbered_visit["steps"][0]["flash"]["blocks_changed"], 0);
    EXPECT_EQ(numbered_visit["steps"][1]["flash"]["blocks_changed"], 0);
    const json serial = {{"value", "0x0000000000001234"}, {"action", "written"}, {"storage", "eeprom"},
                         {"i2c_address", 0x5e}, {"sector", nullptr}};
    EXPECT_EQ(numbered_visit["serial"], serial);
    EXPECT_EQ(numbered_visit["steps"][2]["serial"], serial);
    EXPECT_EQ(objects[2]["boards"]["done"], 2);
}

// Two stations share one ledger, each at two ports of the operator's hub; the
// second is killed with SIGKILL right after a claim of its own, while the
// number goes to the board's flash record (an erase of 150 ms), and started
// again. No number is handed out twice, and every claim is a recorded visit's
// serial number, but those the killed station had claimed and not yet
// recorded: at most one at each of its ports, that port's last claim.
TEST_F(Station, TwoStationsShareALedgerAndOneKilledMidWayLeavesNoNumberTwice) {
    ASSERT_TRUE(write_file(path("new.bit"), pseudo_random(10000, 5)));
    ASSERT_TRUE(write_file(path("fw.img"), boot_image));
    ASSERT_TRUE(write_file(path("ledger.txt"), std::string("range 100 1ff\n")));
    const RunResult result = run_script(
        operator_at("2-1.1,2-1.2,2-1.3,2-1.4", 2,
                    {"--stagger", "150", "--fw-flash-in", path("fw.img"), "--system-id", "0x23", "--flash-timing",
                     "typical"}),
        "trap 'kill -TERM $a $c' TERM; "
        "S=\"$U --station --usb-fpga new.bit --serial-from ledger.txt --record record.jsonl\"; "
        "$S --port 2-1.1 --port 2-1.2 2>a.log & a=$!; "
        "$S --port 2-1.3 --port 2-1.4 2>b.log & b=$!; i=0; "
        "until [ $(grep -c '^claim .* 2-1\\.[34] ' ledger.txt) -ge 2 ] || [ $i -ge 1000 ]; do sleep 0.005; i=$((i+1)); done; "
        "kill -KILL $b; wait $b; echo killed $?; cp ledger.txt ledger-at-kill.txt; "
        "$S --port 2-1.3 --port 2-1.4 2>c.log & c=$!; "
        "wait $a; wait $a; echo first $?; wait $c; echo again $?");
    EXPECT_THAT(lines_of(result.out), ElementsAre("killed 137", "first 143", "again 143"))
        << result.err << "\nthe station started again:\n" << text_of("c.log");
    EXPECT_THAT(operator_file("counts.txt"),
                ElementsAre("2-1.1 plugged 2 replugged 0 taken-out 2", "2-1.2 plugged 2 replugged 0 taken-out 2",
                            "2-1.3 plugged 2 replugged 0 taken-out 2", "2-1.4 plugged 2 replugged 0 taken-out 2"));
    std::vector<json> objects;
    for (const std::string& line : lines_of(text_of("record.jsonl"))) {
        const auto object = parsed(line);
        ASSERT_TRUE(object) << line;
        objects.push_back(*object);
    }
    expect_valid_objects({path("record.jsonl")});
    const std::set<std::string> written = serials_written(objects);
    const auto claims = claims_of(ledger());
    std::set<std::string> claimed;
    for (const auto& [number, port] : claims) {
        EXPECT_TRUE(claimed.insert(number).second) << number << " claimed twice";
    }
    // The killed station's claims that no visit recorded.
    std::map<std::string, std::string> unrecorded;
    for (const auto& [number, port] : claims) {
        if (written.count(number) == 0) {
            EXPECT_TRUE(port == "2-1.3" || port == "2-1.4") << number << " at " << port;
            EXPECT_TRUE(unrecorded.emplace(port, number).second) << "two claims unrecorded at " << port;
        }
    }
    EXPECT_FALSE(unrecorded.empty()) << "the kill came after the visit was recorded";
    const auto at_kill = claims_of(lines_of(text_of("ledger-at-kill.txt")));
    for (const auto& [port, number] : unrecorded) {
        const auto last = std::find_if(at_kill.rbegin(), at_kill.rend(), [&](const auto& claim) { return claim.second == port; });
        ASSERT_NE(last, at_kill.rend()) << port;
        EXPECT_EQ(last->first, number) << "the killed station's last claim at " << port;
    }
    for (const std::string& number : written) {
        EXPECT_EQ(claimed.count(number), 1u) << number << " written without a claim";
    }
    // The first station's four boards, whatever became of the other.
    int first_done = 0;
    for (const json& object : objects) {
        const std::string port = object["board"].is_object() ? object["board"]["port"].get<std::string>() : "";
        first_done += (port == "2-1.1" || port == "2-1.2") && object["result"] == "done";
    }
    EXPECT_EQ(first_done, 4);
}

// A write that fails once on a blank board, which the flash writes without
// an erase: with --retries the block is kept, erased and written again, and
// the board is done.
TEST_F(Station, AFlakyLinkCostsTheStationARetryNotTheBoard) {
    const Bytes image = pseudo_random(10000, 5);
    ASSERT_TRUE(write_file(path("new.bit"), image));
    const RunResult result =
        run_station(joined({board_at("2-1.1", "HOLM"), {"--fault", "nth=2,request=0xc5,direction=out,kind=stall"}}),
                    "--usb-fpga new.bit --retries 1 --json --port 2-1.1 >out.jsonl", 1);
    EXPECT_EQ(result.out, "status 143\n") << text_of("station.log");
    const std::string log = text_of("station.log");
    EXPECT_THAT(lines_of(log), ::testing::Contains("2-1.1: [HAL][WARNING] trying block 0 again (2 of 2): writing "
                                                   "sector 1 failed"));
    EXPECT_EQ(lines_at(log, "2-1.1").back(), "HOLM: take it out: done in T");
    EXPECT_EQ(fpga_flash_of("2-1.1"), flashed(Bytes(flash_size, 0xFF), image));
    const std::vector<json> objects = objects_of(text_of("out.jsonl"));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["result"], "done");
    EXPECT_EQ(objects[0]["error"], nullptr);
    EXPECT_EQ(objects[0]["steps"][0]["flash"]["retried"], 1);
    EXPECT_EQ(objects[0]["steps"][0]["flash"]["readback_sha256"], sha256sum(path("new.bit")));
}

}  // namespace
