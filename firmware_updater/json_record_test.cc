// --json and --record as a script on a production line reads them: the shipped
// updater under the virtual board runner, every object checked against the
// published schema by Debian's validator, and the values a script relies on
// checked against the board and the files themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_updater/updater_run_test_support.h"
#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using virtual_board::lines_of;
using virtual_board::read_file;
using virtual_board::RunResult;
using virtual_board::write_file;
using updater_runs::Bytes;
using updater_runs::parsed;
using updater_runs::pseudo_random;
using updater_runs::updater;

// A run still going after this long comes back with timed_out set instead of hanging the suite.
constexpr std::chrono::seconds time_limit(60);

long long phase_sum(const json& result) {
    long long sum = 0;
    for (const auto& [phase, milliseconds] : result["phases_ms"].items()) {
        sum += milliseconds.get<long long>();
    }
    return sum;
}

// Each test gets a new work folder, with the input files built in SetUp(). record.jsonl does not
// exist at the start, so what a test finds in it came from its own runs.
class JsonRecord : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-json-record-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // Another user must reach the read-only record file.
        ::chmod(folder_.c_str(), 0755);
        // 70000 bytes are 273 sectors of 256 and 112 bytes more, so the image takes 274 sectors
        // and the last one is only partly file. That keeps the file's length and the padded length
        // apart in the checks.
        const Bytes firmware = pseudo_random(70000, 1);
        ASSERT_TRUE(write_file(path("fw.bin"), firmware));
        // The flash as a write of fw.bin leaves it: padded with zeros to whole 256-byte sectors.
        Bytes padded = firmware;
        // 274 * 256 = 70144, so 144 zero bytes follow the file's own.
        padded.resize(70144, 0x00);
        ASSERT_TRUE(write_file(path("fw-padded.bin"), padded));
        ASSERT_TRUE(write_file(path("fpga.bit"), pseudo_random(9000, 2)));
        // One section of one word at 0x40000000, entry there, checksum that word.
        const Bytes boot = {'C', 'Y', 0x1C, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12,
                            0,   0,   0,    0,    0, 0, 0, 0x40, 0x78, 0x56, 0x34, 0x12};
        ASSERT_TRUE(write_file(path("boot.img"), boot));
        // Only the lowest bit of the last byte changes, 0x12 to 0x13, so the stored checksum reads
        // 0x13345678 against a sum of 0x12345678 while the section itself stays as it was.
        Bytes bad_checksum = boot;
        bad_checksum.back() ^= 1;
        ASSERT_TRUE(write_file(path("bad-checksum.img"), bad_checksum));
        // Least significant byte first: the updater is expected to report these eight bytes as
        // 0x1122334455667788.
        ASSERT_TRUE(write_file(path("serial.eeprom"), Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    // "@NAME": the file NAME in the work folder.
    std::vector<std::string> in_folder(std::vector<std::string> words) const {
        // Only a leading '@' counts, so a word such as nth=5,request=0xc3,kind=corrupt passes
        // through as it is, and an empty word is left alone.
        for (std::string& word : words) {
            if (!word.empty() && word.front() == '@') {
                word = path(word.substr(1));
            }
        }
        return words;
    }
    // A file that read_file() gives nothing for reads as empty text. A check against "" therefore
    // holds whether the file was never made or has nothing in it.
    std::string text_of(const std::string& name) const {
        const auto bytes = read_file(path(name));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "";
    }

    // Builds one command line: the runner, its board options, "--", then the command that runs
    // under it. Both halves have their '@' words turned into paths, so run({"--transcript",
    // "@t.txt"}, ...) puts the transcript into the work folder. Each call starts a runner of its
    // own.
    RunResult run(std::vector<std::string> board_options, const std::vector<std::string>& command) const {
        board_options = in_folder(std::move(board_options));
        board_options.insert(board_options.begin(), virtual_board::runner_path());
        board_options.push_back("--");
        const auto words = in_folder(command);
        board_options.insert(board_options.end(), words.begin(), words.end());
        return virtual_board::run_process(board_options, time_limit);
    }
    // `script` runs in the work folder with the updater as $U.
    RunResult run_script(std::vector<std::string> board_options, const std::string& script) const {
        // The script's word starts with "cd", so in_folder() leaves it alone and file names inside
        // it are relative to the work folder. Status 99 tells a failed cd apart from the statuses
        // the tests expect.
        return run(std::move(board_options),
                   {"env", "LUMORA_LOG_LEVEL=INFO", "U=" + updater(), "sh", "-c", "cd " + folder_ + " || exit 99; " + script});
    }

    std::string sha256sum(const std::string& name) const { return updater_runs::sha256sum(path(name)); }

    // Every line of the files in the work folder, as the schema's validator judges it.
    void expect_valid(const std::vector<std::string>& names) const {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(path(name));
        }
        updater_runs::expect_valid_objects(paths);
    }

    std::vector<json> results_of(const std::string& out) const { return updater_runs::results_of(out); }

private:
    std::string folder_;
};

// What the result says of the flash: nothing (not a flash operation); its read-back
// SHA-256 the same as the file's, or another; or no read-back SHA-256 (not every
// sector of the range was read in full).
enum class Readback { none, same, differs, unread };

// One row of the table below. The fields after failure have defaults, so a row can stop early; a
// row that gives values has to spell out readback, environment and recorded before them.
struct RecordCase {
    const char* what;
    std::vector<std::string> board_options;  // "@NAME": a file NAME in the work folder
    std::vector<std::string> arguments;      // the updater's, after --json --record @record.jsonl
    int status;
    const char* result;
    const char* failure;  // the class; nullptr when done
    Readback readback = Readback::none;
    std::vector<std::string> environment = {};
    bool recorded = true;
    // Values of the result, by JSON pointer ("/flash/blocks_changed").
    std::vector<std::pair<const char*, json>> values = {};
};

// GoogleTest finds this by its name and prints the row's title in place of the struct's raw bytes.
void PrintTo(const RecordCase& record_case, std::ostream* out) { *out << record_case.what; }

class RecordedRuns : public JsonRecord, public ::testing::WithParamInterface<RecordCase> {};

// The one result on standard output is the line appended to the record file,
// and says what the run did as the board and the files show it.
TEST_P(RecordedRuns, OneValidResultThatSaysWhatHappened) {
    const RecordCase& expected = GetParam();
    std::vector<std::string> command = {"env", "LUMORA_LOG_LEVEL=INFO"};
    // env needs its assignments before the program's name, so the row's variables go in ahead of
    // the updater.
    command.insert(command.end(), expected.environment.begin(), expected.environment.end());
    command.insert(command.end(), {updater(), "--json", "--record", "@record.jsonl"});
    command.insert(command.end(), expected.arguments.begin(), expected.arguments.end());
    const RunResult run_result = run(expected.board_options, command);
    ASSERT_FALSE(run_result.timed_out);
    EXPECT_EQ(run_result.exit_status, expected.status) << run_result.err;
    const std::vector<json> results = results_of(run_result.out);
    ASSERT_EQ(results.size(), 1u) << run_result.out;
    const json& result = results.front();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["result"], expected.result) << run_result.err;
    // A run that is done carries an explicit null, so the row's nullptr is turned into a JSON null
    // for the comparison.
    EXPECT_EQ(result["class"], expected.failure ? json(expected.failure) : json(nullptr)) << run_result.err;
    EXPECT_EQ(result["exit_status"], run_result.exit_status);
    // The phases are parts of the run, so their sum stays within the duration; time counted in two
    // phases could show up here.
    EXPECT_LE(phase_sum(result), result["duration_ms"].get<long long>());
    if (expected.failure == nullptr) {
        EXPECT_EQ(result["error"], nullptr);
    } else {
        // The first Error line, as the log wrote it on standard error.
        ASSERT_TRUE(result["error"].is_string()) << result.dump();
        std::string error = result["error"];
        // Spaces at the end of the message are dropped, so they cannot make the search fail. The
        // message only has to occur somewhere in standard error, since other log lines may stand
        // around it.
        error.erase(error.find_last_not_of(' ') + 1);
        EXPECT_NE(run_result.err.find(error), std::string::npos) << error;
    }
    // Only an input with a numeric size can be held against its file; the row with missing.bin has
    // nothing on disk to hash. The last part of the path is enough, as sha256sum() and path() look
    // in the work folder.
    if (result["input"].is_object() && result["input"]["size"].is_number()) {
        const std::string file = std::filesystem::path(result["input"]["path"].get<std::string>()).filename();
        EXPECT_EQ(result["input"]["sha256"], sha256sum(file));
        EXPECT_EQ(result["input"]["size"], std::filesystem::file_size(path(file)));
    }
    // Rows for flash commands that end before the flash is reached, such as the one with no board,
    // expect a null flash too.
    if (expected.readback == Readback::none) {
        EXPECT_EQ(result["flash"], nullptr);
    } else {
        ASSERT_TRUE(result["flash"].is_object()) << result.dump();
        const json& readback = result["flash"]["readback_sha256"];
        // A save has no input image, so the file it wrote is what the read-back has to match.
        const json& meant = result["input"].is_object() ? result["input"]["sha256"] : result["output"]["sha256"];
        if (expected.readback == Readback::unread) {
            EXPECT_EQ(readback, nullptr);
        } else {
            ASSERT_TRUE(readback.is_string()) << result.dump();
            // One comparison serves both cases: the hashes must be equal for same and unequal for
            // differs. A verify of an erased flash thus has to report what the flash holds and not
            // the image's own hash.
            EXPECT_EQ(readback == meant, expected.readback == Readback::same) << result.dump();
        }
    }
    for (const auto& [pointer, value] : expected.values) {
        // A pointer that leads nowhere gives "<missing>", so the row fails with its pointer named
        // instead of an exception ending the test.
        EXPECT_EQ(result.value(json::json_pointer(pointer), json("<missing>")), value) << pointer;
    }
    if (result["output"].is_object()) {
        EXPECT_EQ(result["output"]["sha256"], sha256sum("saved.bin"));
    }
    // The record holds the result line, byte for byte as standard output has it.
    // (A command line that did not parse names no record file it can trust.)
    const std::vector<std::string> out_lines = lines_of(run_result.out);
    // ElementsAre() also settles the count: the record holds one line, although progress objects
    // may come before the result on standard output.
    if (expected.recorded) {
        EXPECT_THAT(lines_of(text_of("record.jsonl")), ElementsAre(out_lines.back()));
    } else {
        EXPECT_EQ(text_of("record.jsonl"), "");
    }
    EXPECT_EQ(parsed(out_lines.back()), result);
    write_file(path("out.jsonl"), run_result.out);
    // Writing the text back creates an empty record.jsonl when the run recorded nothing, so the
    // validator has a file to open in every row.
    write_file(path("record.jsonl"), text_of("record.jsonl"));
    expect_valid({"out.jsonl", "record.jsonl"});
}

// The expected numbers follow from the files made in SetUp(). fw.bin has 70000 bytes, reported as
// range_bytes, in 274 sectors over 2 blocks, and an erased flash differs in all 274. Stopping at
// write 100 falls in the first block, so blocks_changed is 1, and status 130 is 128 + 2 for
// SIGINT. The same stalled write fails without --retries and is done with --retries 1, which
// leaves 1 in retried. The serial number 0x4D2 is reported with 16 digits, as 0x00000000000004d2.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecordedRuns,
    ::testing::Values(
        RecordCase{"flash firmware", {}, {"--usb-fw", "@fw.bin"}, 0, "done", nullptr, Readback::same, {}, true,
                   {{"/flash/range_bytes", 70000}, {"/flash/sectors", 274}, {"/flash/blocks", 2},
                    {"/flash/blocks_changed", 2}, {"/flash/sectors_bad", 0}, {"/flash/retried", 0},
                    {"/board", {{"port", "2-1"}, {"name", "HOLM"}, {"vendor_id", "04b4"}, {"product_id", "00f5"},
                                {"speed_mbps", 5000}}}}},
        RecordCase{"flash FPGA, changed blocks only", {}, {"--usb-fpga", "--skip-unchanged", "@fpga.bit"}, 0, "done",
                   nullptr, Readback::same, {}, true,
                   {{"/flash/sectors", 3}, {"/flash/blocks", 1}, {"/flash/blocks_changed", 1},
                    {"/flash/blocks_unerased", 1}, {"/flash/blocks_skipped", 0}}},
        RecordCase{"verify a flash that holds the image", {"--fw-flash-in", "@fw-padded.bin"},
                   {"--usb-fw", "--verify-only", "@fw.bin"}, 0, "done", nullptr, Readback::same, {}, true,
                   {{"/flash/sectors_bad", 0}, {"/flash/blocks_changed", 0}}},
        RecordCase{"verify an erased flash", {}, {"--usb-fw", "--verify-only", "@fw.bin"}, 1, "failed",
                   "verify-mismatch", Readback::differs, {}, true, {{"/flash/sectors_bad", 274}}},
        RecordCase{"a sector read back corrupted", {"--fault", "nth=5,request=0xc3,kind=corrupt"},
                   {"--usb-fw", "@fw.bin"}, 1, "failed", "verify-mismatch", Readback::differs, {}, true,
                   {{"/flash/sectors_bad", 1}}},
        RecordCase{"a sector write stalled", {"--fault", "nth=3,request=0xc2,kind=stall"}, {"--usb-fw", "@fw.bin"}, 1,
                   "failed", "verify-mismatch", Readback::differs},
        RecordCase{"a sector write stalled, with a retry", {"--fault", "nth=3,request=0xc2,kind=stall"},
                   {"--retries", "1", "--usb-fw", "@fw.bin"}, 0, "done", nullptr, Readback::same, {}, true,
                   {{"/flash/retried", 1}, {"/flash/sectors_bad", 0}}},
        RecordCase{"a short read back", {"--fault", "nth=5,request=0xc3,kind=short"}, {"--usb-fw", "@fw.bin"}, 1,
                   "failed", "verify-mismatch", Readback::unread},
        RecordCase{"board gone while flashing", {"--gone-after", "40"}, {"--usb-fw", "@fw.bin"}, 1, "failed",
                   "board-lost", Readback::unread},
        RecordCase{"a write never answered", {"--fault", "nth=4,request=0xc2,kind=timeout"}, {"--usb-fw", "@fw.bin"},
                   1, "failed", "board-lost", Readback::unread, {"LUMORA_USB_TIMEOUT_MS=100"}},
        RecordCase{"the flash stays busy", {"--busy", "100000"}, {"--usb-fw", "@fw.bin"}, 1, "failed", "flash-busy",
                   Readback::unread, {"LUMORA_FLASH_BUSY_LIMIT_MS=30"}},
        RecordCase{"stopped by SIGINT", {"--fault", "nth=100,request=0xc2,kind=signal,signal=2"},
                   {"--usb-fw", "@fw.bin"}, 130, "stopped", "stopped", Readback::unread, {}, true,
                   {{"/flash/blocks_changed", 1}}},
        RecordCase{"save the firmware flash", {"--fw-flash-in", "@fw-padded.bin"},
                   {"--usb-save-fw", "--size", "64K", "@saved.bin"}, 0, "done", nullptr, Readback::same},
        RecordCase{"load RAM", {"--board", "CYBOOT", "--speed", "480", "--leave-after-start"},
                   {"--usb-recov", "@boot.img"}, 0, "done", nullptr},
        RecordCase{"a boot image with a bad checksum", {"--board", "CYBOOT", "--speed", "480"},
                   {"--usb-recov", "@bad-checksum.img"}, 1, "failed", "input", Readback::none, {}, true,
                   {{"/boot_loader_lines", {"Checksum error in firmware binary"}}, {"/board", nullptr}}},
        RecordCase{"write the serial number to the EEPROM", {}, {"--usb-write-serial", "0x4D2"}, 0, "done", nullptr,
                   Readback::none, {}, true,
                   {{"/serial", {{"value", "0x00000000000004d2"}, {"action", "written"}, {"storage", "eeprom"},
                                 {"i2c_address", 0x5e}, {"sector", nullptr}}}}},
        RecordCase{"write the serial number to the flash record", {"--system-id", "0x23"},
                   {"--usb-write-serial", "0x4d2"}, 0, "done", nullptr, Readback::none, {}, true,
                   {{"/serial", {{"value", "0x00000000000004d2"}, {"action", "written"}, {"storage", "flash-record"},
                                 {"i2c_address", nullptr}, {"sector", 600}}}}},
        RecordCase{"read the serial number", {"--eeprom-in", "@serial.eeprom"}, {"--usb-read-serial"}, 0, "done",
                   nullptr, Readback::none, {}, true,
                   {{"/serial/value", "0x1122334455667788"}, {"/serial/action", "read"}}},
        RecordCase{"a board of an unknown system", {"--system-id", "0x99"}, {"--usb-write-serial", "12"}, 1, "failed",
                   "unknown-system"},
        RecordCase{"no board", {"--board", "none"}, {"--usb-fw", "@fw.bin"}, 1, "failed", "no-board", Readback::none,
                   {}, true, {{"/board", nullptr}, {"/error", "No device to flash"}}},
        RecordCase{"two boards", {"--port", "2-1.1", "--port", "2-1.2"}, {"--usb-read-serial"}, 1, "failed",
                   "several-boards"},
        RecordCase{"a board below SuperSpeed", {"--speed", "480"}, {"--usb-read-serial"}, 1, "failed", "speed"},
        RecordCase{"the controller's boot loader", {"--board", "CYBOOT", "--speed", "480"}, {"--usb-fw", "@fw.bin"},
                   1, "failed", "boot-loader"},
        RecordCase{"a missing image file", {}, {"--usb-fw", "@missing.bin"}, 1, "failed", "input"},
        RecordCase{"serial text that is not hexadecimal", {}, {"--usb-write-serial", "xyz"}, 1, "failed", "input"},
        RecordCase{"two operations", {}, {"--usb-fw", "--usb-read-serial", "@fw.bin"}, 1, "failed", "usage"},
        RecordCase{"an option the parser refuses", {}, {"--no-such-option"}, 1, "failed", "usage", Readback::none, {},
                   false}));

}  // namespace

namespace {

// Only standard output changes: the log, every transfer and the exit status
// are those of the same run without the options.
TEST_F(JsonRecord, LeavesTheLogTheTransfersAndTheStatusAsTheyWere) {
    // A write, a verify against a flash that was not given the image, and a serial number read:
    // the options are tried on three kinds of operation, whatever status each one ends with.
    const std::vector<std::vector<std::string>> runs = {
        {"--usb-fw", "@fw.bin"}, {"--usb-fpga", "--verify-only", "@fpga.bit"}, {"--usb-read-serial"}};
    for (const auto& arguments : runs) {
        std::vector<std::string> plain = {"env", "LUMORA_LOG_LEVEL=INFO", updater()};
        plain.insert(plain.end(), arguments.begin(), arguments.end());
        std::vector<std::string> recorded = plain;
        // The first three words are env, the log level and the updater, so the options land
        // directly after the program's name and before the operation's arguments.
        recorded.insert(recorded.begin() + 3, {"--json", "--record", "@record.jsonl"});
        const RunResult before = run({"--transcript", "@plain.txt"}, plain);
        const RunResult after = run({"--transcript", "@recorded.txt"}, recorded);
        EXPECT_EQ(after.exit_status, before.exit_status) << arguments.front();
        EXPECT_EQ(after.err, before.err) << arguments.front();
        EXPECT_EQ(text_of("recorded.txt"), text_of("plain.txt")) << arguments.front();
        // Two missing transcripts would compare equal above, as text_of() gives "" for both.
        EXPECT_FALSE(text_of("plain.txt").empty());
        EXPECT_EQ(results_of(after.out).size(), 1u) << after.out;
    }
}

// --help writes its text on standard error as always and no object; --version
// is the one object that names the tool and the schema.
TEST_F(JsonRecord, HelpAndVersion) {
    const RunResult help = run({}, {updater(), "--help"});
    const RunResult json_help = run({}, {updater(), "--help", "--json", "--record", "@record.jsonl"});
    EXPECT_EQ(json_help.exit_status, 0);
    EXPECT_EQ(json_help.out, "");
    EXPECT_EQ(json_help.err, help.err);
    EXPECT_EQ(text_of("record.jsonl"), "");

    // The version number is spelled out here and in the JSON check below; both have to change with
    // the tool's version.
    EXPECT_EQ(run({}, {updater(), "--version"}).out, "lumora_cx3_updater 1.0.0\n");
    const RunResult version = run({}, {updater(), "--version", "--json"});
    EXPECT_EQ(version.exit_status, 0);
    const auto object = parsed(version.out);
    ASSERT_TRUE(object) << version.out;
    EXPECT_EQ((*object)["type"], "version");
    EXPECT_EQ((*object)["tool"]["version"], "1.0.0");
    EXPECT_EQ(lines_of(version.out).size(), 1u);
    write_file(path("version.jsonl"), version.out);
    expect_valid({"version.jsonl"});
}

TEST_F(JsonRecord, ListsTheBoardsAsObjects) {
    // An option applies to the --port before it: ORVANE and --unopenable belong to 2-1.2, the
    // speed to 2-1.1. The ports are given out of order, so the checks below also show that the
    // list comes sorted by port.
    const RunResult result =
        run({"--port", "2-1.2", "--board", "ORVANE", "--unopenable", "--port", "2-1.1", "--speed", "10000"},
            {updater(), "--list", "--json"});
    // A board that cannot be opened is still listed, with its error, and the status stays 0.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::vector<json> devices = results_of(result.out);
    ASSERT_EQ(devices.size(), 2u) << result.out;
    EXPECT_EQ(devices[0]["board"], json({{"port", "2-1.1"}, {"name", "HOLM"}, {"vendor_id", "04b4"},
                                          {"product_id", "00f5"}, {"speed_mbps", 10000}}));
    EXPECT_EQ(devices[0]["error"], nullptr);
    EXPECT_EQ(devices[1]["board"]["name"], "ORVANE");
    EXPECT_EQ(devices[1]["board"]["vendor_id"], "1409");
    EXPECT_EQ(devices[1]["error"], "LIBUSB_ERROR_NO_DEVICE");
    write_file(path("list.jsonl"), result.out);
    expect_valid({"list.jsonl"});
}

// Like a file that cannot be read: refused with its reason before the board
// is sent anything, and the result (on standard output) says so.
TEST_F(JsonRecord, ARecordFileThatCannotBeAppendedToIsRefusedBeforeTheBoard) {
    ASSERT_TRUE(write_file(path("read-only.jsonl"), std::string()));
    ::chmod(path("read-only.jsonl").c_str(), 0444);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    struct Refusal {
        std::vector<std::string> wrapper;
        std::string file;
        std::string reason;
    };
    // An empty file name makes path() give the work folder itself with a slash at the end, which
    // is how the first row names a directory.
    const std::vector<Refusal> refusals = {
        {{}, "", "Is a directory"},
        {{}, "missing/record.jsonl", "No such file or directory"},
        // Opening it would wait for a reader.
        {{}, "fifo", "it is not a regular file"},
        // Not as root, who may write any file.
        {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "read-only.jsonl", "Permission denied"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> command = refusal.wrapper;
        command.insert(command.end(), {"env", "LUMORA_LOG_LEVEL=INFO", updater(), "--usb-fw", "@fw.bin", "--json",
                                       "--record", path(refusal.file)});
        // The transcript of the round before could otherwise still be there when this round's is
        // checked.
        std::filesystem::remove(path("t.txt"));
        const RunResult result = run({"--transcript", "@t.txt"}, command);
        EXPECT_EQ(result.exit_status, 1) << refusal.file;
        EXPECT_THAT(lines_of(result.err),
                    ElementsAre("Cannot record to " + path(refusal.file) + ": " + refusal.reason));
        EXPECT_EQ(text_of("t.txt"), "") << refusal.file;
        const std::vector<json> results = results_of(result.out);
        ASSERT_EQ(results.size(), 1u) << result.out;
        EXPECT_EQ(results[0]["class"], "input");
        // A null board shows that the refusal came before one was chosen.
        EXPECT_EQ(results[0]["board"], nullptr);
    }
    EXPECT_EQ(text_of("read-only.jsonl"), "");
}

// The shell keeps the board's lock, as another updater would.
TEST_F(JsonRecord, ALockedBoardIsBusy) {
    // Descriptor 9 stays open in the shell while the updater runs, so the lock lasts until the
    // script ends. Status 98 would mean the shell itself did not get the lock. The updater's
    // status is printed as a second line, because the script's own status is that of echo.
    const RunResult result = run_script(
        {"--transcript", "@t.txt"},
        "exec 9</dev/bus/usb/002/002 && flock -n 9 || exit 98; "
        "$U --usb-read-serial --json --record record.jsonl; echo status $?");
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out << result.err;
    EXPECT_EQ(lines[1], "status 1");
    const auto object = parsed(lines[0]);
    ASSERT_TRUE(object) << lines[0];
    EXPECT_EQ((*object)["result"], "failed");
    EXPECT_EQ((*object)["class"], "busy");
    EXPECT_EQ((*object)["board"]["port"], "2-1");
    EXPECT_EQ((*object)["error"], "Another updater is using the board at USB port 2-1");
    EXPECT_EQ(text_of("t.txt"), "");
    expect_valid({"record.jsonl"});
}

// One result for each board, whatever became of it, then the run's.
TEST_F(JsonRecord, AllBoardsWithOneFailing) {
    // --gone-after 30 belongs to 2-1.2, the --port before it; the boards on either side of it are
    // expected to finish.
    const RunResult result =
        run({"--port", "2-1.1", "--port", "2-1.2", "--gone-after", "30", "--port", "2-1.3"},
            {"env", "LUMORA_LOG_LEVEL=INFO", updater(), "--all", "--usb-fw", "@fw.bin", "--json", "--record",
             "@record.jsonl"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const std::vector<json> results = results_of(result.out);
    ASSERT_EQ(results.size(), 4u) << result.out;
    std::map<std::string, json> by_port;
    // The boards' results are looked up by port, since they need not finish in the order of their
    // ports. Only the run object has a fixed place, the last.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i]["type"], "result");
        by_port[results[i]["board"]["port"]] = results[i];
        EXPECT_LE(phase_sum(results[i]), results[i]["duration_ms"].get<long long>());
        EXPECT_EQ(results[i]["input"]["sha256"], sha256sum("fw.bin"));
    }
    ASSERT_EQ(by_port.size(), 3u);
    EXPECT_EQ(by_port["2-1.1"]["result"], "done");
    EXPECT_EQ(by_port["2-1.1"]["flash"]["readback_sha256"], sha256sum("fw.bin"));
    EXPECT_EQ(by_port["2-1.3"]["result"], "done");
    EXPECT_EQ(by_port["2-1.2"]["result"], "failed");
    EXPECT_EQ(by_port["2-1.2"]["class"], "board-lost");
    EXPECT_EQ(by_port["2-1.2"]["exit_status"], 1);
    const json& run_object = results[3];
    EXPECT_EQ(run_object["type"], "run");
    EXPECT_EQ(run_object["boards"], json({{"found", 3}, {"done", 2}, {"failed", 1}, {"stopped", 0}, {"skipped", 0}}));
    EXPECT_EQ(run_object["class"], "board-lost");
    EXPECT_EQ(run_object["exit_status"], 1);
    std::vector<std::string> out_results;
    // Progress objects go to standard output only, so they are left out before the comparison with
    // the record. A line that does not parse becomes null, whose type is not "progress"; it stays
    // in and would have to be in the record too.
    for (const std::string& line : lines_of(result.out)) {
        if (parsed(line).value_or(json())["type"] != "progress") {
            out_results.push_back(line);
        }
    }
    EXPECT_EQ(lines_of(text_of("record.jsonl")), out_results);
    write_file(path("out.jsonl"), result.out);
    expect_valid({"out.jsonl"});
}

// Eight boards, two runs of --all at once, one record file: every line whole
// and valid, and each run has its result for each board and its run object.
TEST_F(JsonRecord, TwoRunsOfEightBoardsAppendWholeLinesToOneRecord) {
    std::vector<std::string> boards;
    for (int port = 1; port <= 8; ++port) {
        boards.insert(boards.end(), {"--port", "2-1." + std::to_string(port)});
    }
    // The first run goes to the background and the second starts at once, so both can append to
    // record.jsonl at the same time. The second run's status is printed first; the first run's
    // follows once wait has collected it. Without --json, standard output is expected to hold
    // these two lines alone.
    const RunResult result = run_script(boards,
                                        "$U --all --usb-fw fw.bin --record record.jsonl 2>/dev/null & first=$!; "
                                        "$U --all --usb-fw fw.bin --record record.jsonl 2>/dev/null; echo $?; "
                                        "wait $first; echo $?");
    const std::vector<std::string> statuses = lines_of(result.out);
    // Only the number of statuses is checked: either run may have to skip boards the other holds,
    // so what each run reports depends on timing.
    ASSERT_EQ(statuses.size(), 2u) << result.out << result.err;
    std::map<std::string, int> results_by_port;
    int runs = 0;
    const std::vector<std::string> lines = lines_of(text_of("record.jsonl"));
    for (const std::string& line : lines) {
        const auto object = parsed(line);
        // Two lines written into each other would not parse, so this is where a torn append shows.
        ASSERT_TRUE(object) << line;
        if ((*object)["type"] == "run") {
            ++runs;
            EXPECT_EQ((*object)["boards"]["found"], 8);
        } else {
            ++results_by_port[(*object)["board"]["port"]];
            // A board the other run held is skipped, never failed.
            EXPECT_NE((*object)["result"], "failed") << line;
        }
    }
    // 2 runs * (8 board results + 1 run object) = 18 lines.
    EXPECT_EQ(lines.size(), 18u);
    EXPECT_EQ(runs, 2);
    // Eight ports with two results each: both runs reported every board, the skipped ones
    // included.
    EXPECT_EQ(results_by_port.size(), 8u);
    for (const auto& [port, count] : results_by_port) {
        EXPECT_EQ(count, 2) << port;
    }
    expect_valid({"record.jsonl"});
}

}  // namespace
