/*
 * Runs the updater's command line in-process and checks how a run ends, what it reports and which
 * options it fills in. Tests go through run_command_line, which parses and then, if parsing did
 * not end the run, validates, and gathers status, options, log lines, standard output and log
 * threshold into one Outcome. Most refusals sit in parameter tables that pair arguments with the
 * exact lines expected, built from the message constants and small builders near the top. Messages
 * are compared whole, including trailing spaces, so a change of wording has to be made here too.
 * The log threshold is process-wide, so each run starts by setting up a capture with the threshold
 * it wants.
 */
#include "firmware_updater/updater_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/operation.h"
#include "log/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Everything one run leaves behind, so a test can check several effects of the same run. An empty
// status means that both stages let the run go on. Log lines and standard output are kept apart
// because help goes through the log while --version writes to standard output.
struct Outcome {
    std::optional<int> status;
    UpdaterOptions options;
    std::vector<std::string> lines;
    std::string standard_output;
    // The process-wide threshold once the command line has been handled.
    Lumora::LogLevel threshold;
};

// Takes the arguments by value because the program name is put in front; the tables' own vectors
// stay as they are. The threshold stands for the one in force before the command line is read, and
// Info is the default because help and the other usage lines show at that level.
Outcome run_command_line(std::vector<const char*> arguments, Lumora::LogLevel threshold = Lumora::LogLevel::Info) {
    // The parser takes the first argument for the program name, so without this the first real
    // option would be skipped.
    arguments.insert(arguments.begin(), "lumora_cx3_updater");
    // Has to be in place before parsing, which can already log help or a parsing error, and has to
    // outlive the reads of the threshold and the lines further down.
    Lumora::ScopedLogCapture capture(threshold);
    Outcome result;
    ::testing::internal::CaptureStdout();
    // Parsing writes straight into the options of the Outcome, so a test sees whatever was filled
    // in even when the run ended early.
    result.status = parse_command_line(static_cast<int>(arguments.size()), arguments.data(), result.options);
    // Validation runs only when parsing gave no status. Otherwise a status of 0 from --help or
    // --version could be overwritten by a complaint about the remaining options.
    if (!result.status) {
        result.status = validate_options(result.options);
    }
    // Ends the capture begun above. GoogleTest allows one standard output capture at a time, so
    // leaving this out or returning before it would break the next call.
    result.standard_output = ::testing::internal::GetCapturedStdout();
    // Read while the capture is still in scope, after --verbose or --quiet had its chance to
    // change the level.
    result.threshold = Lumora::getLogOptions().getLevel();
    result.lines = capture.lines();
    return result;
}

// The whole help output, one element per log line, with wrapping, column padding and the trailing
// spaces of wrapped lines as they must appear. The ParseError tests expect the same lines ahead of
// the error text. --usb-write-serial, --tavik-revision and -f are accepted in the tests below but
// have no entry here, so listing one of them in the help would fail these comparisons.
const std::vector<std::string> help_lines = {
    "Flash a CX3 device connected to the machine with the given firmware or bitstream.",
    "You can only pass one option --usb-fpga or --usb-fw at a time.",
    " ",
    "Options:",
    "  -h [ --help ]         Produce help message.",
    "  --usb-fpga            Flash fpga.",
    "  --usb-fw              Flash firmware.",
    "  --verify-only         With --usb-fpga or --usb-fw: compare, write nothing.",
    "  --skip-unchanged      With --usb-fpga or --usb-fw: write changed blocks only.",
    "  --usb-recov           Load firmware to RAM.",
    "  --usb-read-serial     Read serial number from firmware.",
    "  --usb-save-fpga       Save the start of the FPGA flash into the file.",
    "  --usb-save-fw         Save the start of the firmware flash into the file.",
    "  --size N              Bytes to save: N, NK or NM (e.g. 16M).",
    "  --list                List the supported devices: port, name, speed.",
    "  --port PATH           Use only the device at this USB port (e.g. 2-1.4).",
    "  --wait SECONDS        Wait up to SECONDS (1 to 600) for a board to appear; ",
    "                        after --usb-recov, for it to come back.",
    "  --all                 Run the operation on every supported device at once.",
    "  --expect N            With --all: end the run before any board is used unless",
    "                        N boards are found.",
    "  --station             Serve each port's boards until stopped: --usb-recov ",
    "                        BOOT, --usb-fw FILE, --usb-fpga FILE.",
    "  --serial-from LEDGER  With --station: write each camera board the next serial",
    "                        number of LEDGER.",
    "  --version             Print the program name and version.",
    "  -v [ --verbose ]      Log every line, debug lines included.",
    "  -q [ --quiet ]        Log errors only.",
    "  --no-progress         No progress line, even on a terminal.",
    "  --json                Standard output: JSON Lines only (progress, results).",
    "  --record FILE         Append each result to FILE as one JSON line.",
    "  --restore JOURNAL     Write back the bytes a journal of kept bytes holds, ",
    "                        where the flash is blank.",
    "  --retries N           Try a failed block, read or request up to N (0 to 10) ",
    "                        more times.",
    " ",
};

// The trailing space is part of the message, here and in most of the constants below, because
// whole lines are compared.
const std::string both_verbosities =
    "Invalid verbosity arguments : only one of --verbose or --quiet parameter can be used at the same time. ";

// The two lines logged for a port that cannot be read: the first repeats the text exactly as
// given, so an empty or space-padded value shows up unchanged; the second gives the accepted form.
std::vector<std::string> bad_port_lines(const std::string& port) {
    return {"Invalid USB port for --port: " + port,
            "Expected BUS-PORT[.PORT]..., as --list shows it (e.g. 2-1.4): numbers from 1 to 255, at most 7 ports "};
}

// Takes the place of the general "one operation" message when the two flash switches are the only
// operations given. A third operation beside them brings back the general wording.
const std::string both_switches =
    "Invalid programming arguments : only one of --usb-fpga or --usb-fw parameter can be used at the same time. ";

// The option is the operation as the message names it, which can be more than one switch: a verify
// run without an image is reported as "--usb-fpga --verify-only".
std::string needs_a_file(const std::string& option) {
    return "Invalid programming arguments : " + option + " needs a file: give its path after the options or with -f. ";
}

// Expected when a path is given but the chosen operation, if there is one, takes no file. Reading
// or writing a serial number with a path is refused this way rather than ignoring the path.
std::string unused_file(const std::string& path) {
    return "Invalid programming arguments : the file " + path +
           " was given without --usb-fpga, --usb-fw, --usb-recov, --usb-save-fpga or --usb-save-fw to use it. ";
}

// Takes the list already joined, as "A and B" or "A, B and C". The names come in a fixed order,
// not the order typed: "--restore kept.journal --usb-fw image.bin" is reported as "--usb-fw and
// --restore".
std::string one_at_a_time(const std::string& options) {
    return "Invalid programming arguments : only one operation can run at a time, but " + options + " were given. ";
}

// Covers --verify-only given alone as well as beside an operation that does not flash, such as a
// RAM load or a save.
const std::string verify_without_flash =
    "Invalid programming arguments : --verify-only needs --usb-fpga or --usb-fw and the image to compare the flash "
    "with. ";

const std::string skip_without_flash =
    "Invalid programming arguments : --skip-unchanged needs --usb-fpga or --usb-fw and the image to write. ";

// Applies when a flash operation and its image are both present, so the two modifiers are the only
// thing in conflict.
const std::string skip_with_verify =
    "Invalid programming arguments : --skip-unchanged writes what differs and --verify-only writes nothing: give "
    "one of them. ";

// Expected for --size on its own and for --size beside a flash write; a valid number does not help
// without a save to use it.
const std::string size_without_save =
    "Invalid programming arguments : --size is only for --usb-save-fpga and --usb-save-fw. ";

// Unlike a flash write, where the image sets the length, a save has no length of its own, so
// leaving out --size is an error and not a request for the whole flash.
std::string needs_a_size(const std::string& option) {
    return "Invalid programming arguments : " + option +
           " needs --size: the number of bytes to save from the start of the flash. ";
}

const std::string all_with_port =
    "Invalid programming arguments : --all and --port cannot be used together: --all takes every board. ";
const std::string all_with_list =
    "Invalid programming arguments : --all and --list cannot be used together: --list shows every board and sends "
    "none of them anything. ";
// Also expected when --expect accompanies --all without an operation: the missing operation is
// reported, not the count.
const std::string all_without_operation =
    "Invalid programming arguments : --all needs an operation for every board: --usb-fpga, --usb-fw, --usb-recov or "
    "--usb-read-serial. ";
const std::string expect_without_all = "Invalid programming arguments : --expect goes with --all. ";
// Used for writing a serial number, for saving and for --restore, since each of these ties its
// value or file to a single board.
const std::string all_not_shared =
    "Invalid programming arguments : --all goes with --usb-fpga, --usb-fw, --usb-recov or --usb-read-serial: one "
    "serial number or saved file cannot serve several boards. ";

// The expected-form line mentions no upper limit, although sizes above 2^40 bytes get these same
// two lines.
std::vector<std::string> bad_size_lines(const std::string& size) {
    return {"Invalid size for --size: " + size,
            "Expected a number of bytes from 1 on, with K (1024) or M (1048576) after it if wanted: 4096, 64K, 16M "};
}

// One command line that must not go on to an operation. The status is a plain int because every
// case here ends the run: 0 for help, 1 for a refusal.
struct EndingCase {
    std::vector<const char*> arguments;
    int status;
    std::vector<std::string> lines;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter. Without it a failing case would be shown as raw bytes instead of its command line.
void PrintTo(const EndingCase& ending, std::ostream* out) {
    for (const char* argument : ending.arguments) {
        *out << argument << ' ';
    }
}

class RunEndsEarly : public ::testing::TestWithParam<EndingCase> {};

// The full list of lines is compared, so an extra message fails the case as surely as a missing
// one.
TEST_P(RunEndsEarly, WithItsStatusAndLines) {
    const Outcome result = run_command_line(GetParam().arguments);
    // Stops the test here when the run would have gone on, since the next check dereferences the
    // status.
    ASSERT_TRUE(result.status.has_value());
    EXPECT_EQ(*result.status, GetParam().status);
    EXPECT_THAT(result.lines, ElementsAreArray(GetParam().lines));
}

// The table fixes which complaints hide others and which add up. Two flash switches without a file
// give only the both-switches line, not a missing file as well, while a bad board revision is
// reported in addition to an operation error and after it. Conflicting verbosity switches end the
// run with their own line alone, and --help beats all of these with status 0. "-vq" shows that
// short switches may be grouped.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RunEndsEarly,
    ::testing::Values(
        EndingCase{{}, 0, help_lines},
        EndingCase{{"--help"}, 0, help_lines},
        EndingCase{{"-h", "--usb-fw", "--usb-fpga", "--tavik-revision", "revC"}, 0, help_lines},
        EndingCase{{"-v", "-q", "--help"}, 0, help_lines},
        EndingCase{{"-v", "-q"}, 1, {both_verbosities}},
        EndingCase{{"--quiet", "--usb-fw", "image.bin", "--verbose"}, 1, {both_verbosities}},
        EndingCase{{"-vq", "--usb-read-serial"}, 1, {both_verbosities}},
        EndingCase{{"--usb-fw", "--usb-fpga"}, 1, {both_switches}},
        EndingCase{{"--usb-fw", "--usb-fpga", "--tavik-revision=revC"},
                   1,
                   {both_switches, "Invalid board revision for --tavik-revision.",
                    "Expected values are:  revA, revB "}},
        EndingCase{{"--tavik-revision", "revC"},
                   1,
                   {"Invalid board revision for --tavik-revision.", "Expected values are:  revA, revB "}},
        EndingCase{{"--tavik-revision", "reva"},
                   1,
                   {"Invalid board revision for --tavik-revision.", "Expected values are:  revA, revB "}},
        // An operation that cannot run is refused, not skipped with status 0.
        EndingCase{{"--usb-fw"}, 1, {needs_a_file("--usb-fw")}},
        EndingCase{{"--usb-fpga"}, 1, {needs_a_file("--usb-fpga")}},
        EndingCase{{"--usb-recov"}, 1, {needs_a_file("--usb-recov")}},
        EndingCase{{"--usb-recov", "--tavik-revision", "revC"},
                   1,
                   {needs_a_file("--usb-recov"), "Invalid board revision for --tavik-revision.",
                    "Expected values are:  revA, revB "}},
        EndingCase{{"image.bin"}, 1, {unused_file("image.bin")}},
        EndingCase{{"--usb-read-serial", "-f", "image.bin"}, 1, {unused_file("image.bin")}},
        EndingCase{{"--usb-write-serial", "12", "image.bin"}, 1, {unused_file("image.bin")}},
        // One operation a run: none is dropped silently.
        EndingCase{{"--usb-recov", "boot.img", "--usb-write-serial", "12"},
                   1,
                   {one_at_a_time("--usb-recov and --usb-write-serial")}},
        EndingCase{{"--usb-fpga", "--usb-recov", "image.bin"}, 1, {one_at_a_time("--usb-fpga and --usb-recov")}},
        EndingCase{{"--restore", "kept.journal", "--usb-fw", "image.bin"}, 1,
                   {one_at_a_time("--usb-fw and --restore")}},
        EndingCase{{"--usb-write-serial", "5", "--usb-read-serial"},
                   1,
                   {one_at_a_time("--usb-write-serial and --usb-read-serial")}},
        EndingCase{{"--usb-fw", "--usb-fpga", "--usb-recov", "image.bin"},
                   1,
                   {one_at_a_time("--usb-fpga, --usb-fw and --usb-recov")}},
        EndingCase{{"--usb-fw", "--usb-fpga", "image.bin"}, 1, {both_switches}},
        EndingCase{{"--usb-fw", "--usb-fpga", "image.bin", "--port", "1-0"}, 1, [] {
                       // Built in a lambda called on the spot because the expected list is one
                       // line in front of the two that bad_port_lines returns. The three lines
                       // show that the port is still checked after the switch conflict has been
                       // found.
                       auto lines = bad_port_lines("1-0");
                       lines.insert(lines.begin(), both_switches);
                       return lines;
                   }()},
        EndingCase{{"--help", "--list", "--port", "x"}, 0, help_lines},
        // Verifying is a way to run a flash operation, not an operation of its own.
        EndingCase{{"--verify-only"}, 1, {verify_without_flash}},
        EndingCase{{"--verify-only", "--usb-recov", "boot.img"}, 1, {verify_without_flash}},
        EndingCase{{"--verify-only", "--usb-save-fpga", "out.bin", "--size", "1M"}, 1, {verify_without_flash}},
        EndingCase{{"--usb-fpga", "--verify-only"}, 1, {needs_a_file("--usb-fpga --verify-only")}},
        EndingCase{{"--usb-fw", "--usb-fpga", "--verify-only", "image.bin"}, 1, {both_switches}},
        EndingCase{{"--usb-fw", "--verify-only", "image.bin", "--usb-recov"},
                   1,
                   {one_at_a_time("--usb-fw --verify-only and --usb-recov")}},
        // Leaving what the flash holds is a way to write an image, and only that.
        EndingCase{{"--skip-unchanged"}, 1, {skip_without_flash}},
        EndingCase{{"--skip-unchanged", "--usb-recov", "boot.img"}, 1, {skip_without_flash}},
        EndingCase{{"--usb-save-fw", "out.bin", "--size", "1M", "--skip-unchanged"}, 1, {skip_without_flash}},
        EndingCase{{"--usb-write-serial", "12", "--skip"}, 1, {skip_without_flash}},
        EndingCase{{"--usb-fpga", "image.bin", "--skip-unchanged", "--verify-only"}, 1, {skip_with_verify}},
        EndingCase{{"--usb-fw", "--skip-unchanged"}, 1, {needs_a_file("--usb-fw")}},
        EndingCase{{"--usb-fw", "--usb-fpga", "--skip-unchanged", "image.bin"}, 1, {both_switches}},
        // A save names its file and its size, and --size nothing else.
        EndingCase{{"--usb-save-fpga", "--size", "1M"}, 1, {needs_a_file("--usb-save-fpga")}},
        EndingCase{{"--usb-save-fw", "out.bin"}, 1, {needs_a_size("--usb-save-fw")}},
        EndingCase{{"--usb-fw", "image.bin", "--size", "1M"}, 1, {size_without_save}},
        EndingCase{{"--size", "1M"}, 1, {size_without_save}},
        EndingCase{{"--usb-save-fpga", "--usb-save-fw", "out.bin", "--size", "1M"},
                   1,
                   {one_at_a_time("--usb-save-fpga and --usb-save-fw")}},
        EndingCase{{"--usb-save-fw", "out.bin", "--usb-read-serial", "--size", "4K"},
                   1,
                   {one_at_a_time("--usb-read-serial and --usb-save-fw")}},
        EndingCase{{"--usb-save-fw", "out.bin", "--size", "1M", "--tavik-revision", "revC"},
                   1,
                   {"Invalid board revision for --tavik-revision.", "Expected values are:  revA, revB "}},
        // --all: every board, one operation that each of them can share.
        EndingCase{{"--all", "--port", "1-1.2", "--usb-fpga", "image.bin"}, 1, {all_with_port}},
        EndingCase{{"--all"}, 1, {all_without_operation}},
        EndingCase{{"--all", "--expect", "2"}, 1, {all_without_operation}},
        EndingCase{{"--all", "--list"}, 1, {all_with_list}},
        EndingCase{{"--list", "--usb-fpga", "image.bin", "--all"}, 1, {all_with_list}},
        EndingCase{{"--usb-fpga", "image.bin", "--expect", "2"}, 1, {expect_without_all}},
        EndingCase{{"--all", "--usb-write-serial", "12"}, 1, {all_not_shared}},
        EndingCase{{"--usb-save-fw", "out.bin", "--size", "1M", "--all"}, 1, {all_not_shared}},
        // A journal holds the kept bytes of one board.
        EndingCase{{"--restore", "kept.journal", "--all"}, 1, {all_not_shared}},
        EndingCase{{"--all", "--usb-fpga", "--port", "x", "--usb-fw", "image.bin"}, 1, [] {
                       // Here --all and --port appear together, yet all_with_port is not expected:
                       // the switch conflict is reported in its place, and the unreadable port
                       // still adds its two lines.
                       auto lines = bad_port_lines("x");
                       lines.insert(lines.begin(), both_switches);
                       return lines;
                   }()}));

class BadSize : public ::testing::TestWithParam<const char*> {};

// The file and the save switch are valid in each case, so the size is the only thing that can be
// refused.
TEST_P(BadSize, EndsTheRunInValidationShowingTheExpectedForm) {
    const Outcome result = run_command_line({"--usb-save-fw", "out.bin", "--size", GetParam()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAreArray(bad_size_lines(GetParam())));
}

// The accepted form is digits with at most one K or M: no sign, space, fraction, hex prefix or
// second letter. Zero is refused with or without a unit, and an empty value counts as given and
// wrong, not as absent. The last three test the top: 2^40 is 1099511627776, so one byte more
// fails, as does 1048577M, one megabyte more; the final number does not fit in 64 bits and must be
// refused rather than wrap to something small.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadSize,
                         ::testing::Values("0", "0K", "", "x", "K", "1G", "16MB", "1KK", "-1", "+1", "1.5M", "0x100",
                                           " 1", "1 ", "1099511627777", "1048577M", "99999999999999999999999"));

// A valid save command line and the number of bytes its --size must come to after the unit is
// applied.
struct SizeCase {
    std::vector<const char*> arguments;
    std::uint64_t bytes;
};

void PrintTo(const SizeCase& size, std::ostream* out) {
    for (const char* argument : size.arguments) {
        *out << argument << ' ';
    }
}

class GoodSize : public ::testing::TestWithParam<SizeCase> {};

// Whether it fits the flash is the business of the inputs stage.
TEST_P(GoodSize, IsReadInBytes) {
    // The path is the same in each row, so the table varies just the size and the way the file is
    // passed.
    const Outcome result = run_command_line(GetParam().arguments);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_THAT(result.lines, ElementsAre());
    // The text of --size stays in its own option; this is the number that validation works out
    // from it.
    EXPECT_EQ(result.options.save_size, GetParam().bytes);
    // A save uses the same path field as a flash write, although here the file is the destination
    // and not the source. With or without -f, the result is the same.
    EXPECT_EQ(result.options.firmware_path, "out.bin");
}

// The unit multiplies by 1024 or 1024 * 1024 and may be lower case: 64k is 64 * 1024 = 65536 and
// 16M is 16 * 1048576 = 16777216. The last case is the largest size accepted, 1048576M = 2^20 *
// 2^20 = 2^40 bytes, and fails if the multiplication is done in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, GoodSize,
    ::testing::Values(SizeCase{{"--usb-save-fw", "out.bin", "--size", "1"}, 1},
                      SizeCase{{"--usb-save-fw", "out.bin", "--size", "4096"}, 4096},
                      SizeCase{{"--usb-save-fpga", "out.bin", "--size", "64K"}, 65536},
                      SizeCase{{"--usb-save-fpga", "out.bin", "--size=64k"}, 65536},
                      SizeCase{{"--usb-save-fpga", "-f", "out.bin", "--size", "16M"}, 16777216},
                      SizeCase{{"--usb-save-fpga", "out.bin", "--si", "1m"}, 1048576},
                      SizeCase{{"--usb-save-fpga", "out.bin", "--size", "1048576M"}, std::uint64_t{1} << 40}));

// Shortened switches together with the operation they have to select, so a new option whose name
// takes over a prefix shows up as a failure.
struct AbbreviationCase {
    std::vector<const char*> arguments;
    Operation operation;
};

void PrintTo(const AbbreviationCase& abbreviation, std::ostream* out) {
    for (const char* argument : abbreviation.arguments) {
        *out << argument << ' ';
    }
}

class Abbreviation : public ::testing::TestWithParam<AbbreviationCase> {};

// The new options take no abbreviation that meant something before.
TEST_P(Abbreviation, NamesTheOperationItAlwaysNamed) {
    const Outcome result = run_command_line(GetParam().arguments);
    // Prints the captured lines on failure, which tells an ambiguous prefix from a refusal in
    // validation.
    EXPECT_EQ(result.status, std::nullopt) << ::testing::PrintToString(result.lines);
    // The operation is derived from the combination of options, not from one flag: --usb-fpga
    // gives flash_fpga, and with --verify-only added it gives verify_fpga.
    EXPECT_EQ(operation_of(result.options), GetParam().operation);
}

// Each prefix is long enough to fit one option: "--usb-rec" and "--usb-rea" part where "--usb-re"
// is still ambiguous, and "--veri" parts from --verbose and --version. "--s" is the exception:
// --size, --skip-unchanged, --station and --serial-from all begin with it, yet it must keep
// meaning --size, with a separate value or with "=". A further option starting with "s" must leave
// that intact.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Abbreviation,
    ::testing::Values(AbbreviationCase{{"--usb-rec", "boot.img"}, Operation::load_to_ram},
                      AbbreviationCase{{"--usb-rea"}, Operation::read_serial},
                      AbbreviationCase{{"--usb-read"}, Operation::read_serial},
                      AbbreviationCase{{"--usb-w", "12"}, Operation::write_serial},
                      AbbreviationCase{{"--usb-fp", "a.bin"}, Operation::flash_fpga},
                      AbbreviationCase{{"--usb-fp", "a.bin", "--veri"}, Operation::verify_fpga},
                      AbbreviationCase{{"--usb-fw", "a.bin", "--verify"}, Operation::verify_firmware},
                      AbbreviationCase{{"--usb-save-fp", "o.bin", "--si", "1K"}, Operation::save_fpga},
                      AbbreviationCase{{"--usb-save-fw", "o.bin", "--s", "1K"}, Operation::save_firmware},
                      AbbreviationCase{{"--usb-save-fw", "o.bin", "--s=1K"}, Operation::save_firmware}));

// The modifier may come before or after the flash switch and may be shortened to "--sk", one
// letter more than the "--s" that stands for --size.
TEST(CommandLine, SkipUnchangedGoesWithEitherFlash) {
    for (const auto& arguments : std::vector<std::vector<const char*>>{
             {"--usb-fpga", "a.bin", "--skip-unchanged"}, {"--sk", "--usb-fw", "a.bin"}}) {
        const Outcome result = run_command_line(arguments);
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_TRUE(result.options.skip_unchanged);
        EXPECT_THAT(result.lines, ElementsAre());
    }
}

class BadPort : public ::testing::TestWithParam<const char*> {};

// Reading the serial number needs no file, so the port is the only possible cause of the refusal.
TEST_P(BadPort, EndsTheRunInValidationShowingTheExpectedForm) {
    const Outcome result = run_command_line({"--usb-read-serial", "--port", GetParam()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAreArray(bad_port_lines(GetParam())));
}

// The form is a bus, a dash and one to seven port numbers, each from 1 to 255. "256-1" breaks the
// range, "1-0" uses zero, "1-1.2.3.4.5.6.7.8" has eight ports, "1-1..2" leaves a number out and
// "1-01" has a leading zero, which would give one port two spellings. "-1.2" starts with a dash
// but must still be taken as the value of --port and refused in validation, not read as a short
// option.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadPort,
                         ::testing::Values("1", "1-", "-1.2", "1-1..2", "1-0", "256-1", "1-1.2.3.4.5.6.7.8", "x", "",
                                           "1-01", "1-1.2 "));

class BadWait : public ::testing::TestWithParam<const char*> {};

// A refused wait ends the run with status 1 instead of falling back to no waiting or to the
// nearest limit.
TEST_P(BadWait, EndsTheRunInValidationShowingTheExpectedForm) {
    const Outcome result = run_command_line({"--usb-read-serial", "--wait", GetParam()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAre("Invalid time for --wait: " + std::string(GetParam()),
                                          "Expected a number of seconds from 1 to 600 "));
}

// "0" and "601" lie just outside the range. "05", "+5" and " 10" are refused although a lenient
// number reader would take them, and "10s" shows that trailing text is not dropped.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadWait,
                         ::testing::Values("0", "601", "1000", "-1", "+5", "05", "1.5", "10s", "", " 10"));

// Tries both ends of the range, 1 and 600, and a value between them.
TEST(CommandLine, AWaitIsReadInSeconds) {
    for (const char* seconds : {"1", "90", "600"}) {
        const Outcome result = run_command_line({"--usb-read-serial", "--wait", seconds});
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.options.wait_seconds, std::stoi(seconds));
        EXPECT_THAT(result.lines, ElementsAre());
    }
    // Without --wait the field stays 0, which means no waiting. Since "--wait 0" is refused, a 0
    // after validation tells that the option was absent.
    EXPECT_EQ(run_command_line({"--usb-read-serial"}).options.wait_seconds, 0);
}

class BadExpect : public ::testing::TestWithParam<const char*> {};

// --all and an operation are present, so neither of the --expect and --all messages can take the
// place of the number's own.
TEST_P(BadExpect, EndsTheRunInValidationShowingTheExpectedForm) {
    const Outcome result = run_command_line({"--all", "--usb-read-serial", "--expect", GetParam()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAre("Invalid number for --expect: " + std::string(GetParam()),
                                          "Expected a number of boards from 1 to 127 "));
}

// "0" is refused because 0 in expected_boards already means any number of boards; asking for that
// is done by leaving the option out. "128" is one above the limit.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadExpect, ::testing::Values("0", "128", "1000", "-1", "+2", "02", "x", ""));

TEST(CommandLine, AnExpectedNumberOfBoardsIsRead) {
    for (const char* boards : {"1", "9", "127"}) {
        const Outcome result = run_command_line({"--all", "--usb-read-serial", "--expect", boards});
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.options.expected_boards, std::stoi(boards));
        EXPECT_THAT(result.lines, ElementsAre());
    }
    // With --all alone the count stays 0, so the run accepts however many boards it finds.
    EXPECT_EQ(run_command_line({"--all", "--usb-read-serial"}).options.expected_boards, 0);
}

class BadRetries : public ::testing::TestWithParam<const char*> {};

TEST_P(BadRetries, EndsTheRunInValidationShowingTheExpectedForm) {
    const Outcome result = run_command_line({"--usb-fpga", "image.bin", "--retries", GetParam()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAre("Invalid number for --retries: " + std::string(GetParam()),
                                          "Expected a number of retries from 0 to 10 "));
}

// "0" is a valid count for this option, so "00" and "02" are here to show that leading zeros are
// refused rather than read as 0 and 2.
INSTANTIATE_TEST_SUITE_P(CommandLines, BadRetries,
                         ::testing::Values("11", "100", "-1", "+2", "02", "00", "1.5", "x", "", " 1"));

TEST(CommandLine, RetriesAreReadFromZeroToTen) {
    for (const char* retries : {"0", "1", "10"}) {
        const Outcome result = run_command_line({"--usb-fpga", "image.bin", "--retries", retries});
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.options.retries, std::stoi(retries));
        EXPECT_THAT(result.lines, ElementsAre());
    }
    // Leaving the option out gives the same value as "--retries 0": a failed step is not tried
    // again.
    EXPECT_EQ(run_command_line({"--usb-fpga", "image.bin"}).options.retries, 0);
}

// A separate value, a value after "=" and the shortened "--po" must all give the same port.
TEST(CommandLine, APortPathIsReadIntoItsNumbers) {
    for (const auto& arguments : std::vector<std::vector<const char*>>{
             {"--usb-fw", "a.bin", "--port", "2-1.4"}, {"--usb-fw", "a.bin", "--port=2-1.4"},
             {"--usb-fw", "a.bin", "--po", "2-1.4"}}) {
        const Outcome result = run_command_line(arguments);
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.options.port, "2-1.4");
        // The first number is the bus and the rest are the ports along the way, so "2-1.4" becomes
        // bus 2 with ports 1 and 4. The extra parentheses keep the macro from splitting the braces
        // at their commas.
        EXPECT_EQ(result.options.port_path, (usb::PortPath{2, {1, 4}}));
        EXPECT_THAT(result.lines, ElementsAre());
    }
    // No --port leaves the path empty, so "any port" cannot be mistaken for a real one.
    EXPECT_EQ(run_command_line({"--usb-fw", "a.bin"}).options.port_path, std::nullopt);
}

// Each step's file is the one right after its switch, in any order; the
// other operations keep their one file.
TEST(StationCommandLine, EachStepTakesTheFileAfterItsSwitchAndPortsRepeat) {
    // The steps are given in a different order from the fields and with other options between
    // them, so the files must be matched by their switch and not by position.
    const Outcome result = run_command_line({"--usb-fpga", "f.bit", "--station", "--port", "2-1.1", "--usb-recov",
                                             "boot.img", "--po=2-1.10", "--usb-fw", "fw.img", "--serial-from", "l.txt"});
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_THAT(result.lines, ElementsAre());
    EXPECT_TRUE(result.options.station);
    EXPECT_EQ(result.options.station_fpga, "f.bit");
    EXPECT_EQ(result.options.station_boot, "boot.img");
    EXPECT_EQ(result.options.station_firmware, "fw.img");
    EXPECT_EQ(result.options.serial_ledger, "l.txt");
    // With --station the single shared path stays empty; each file goes to the field of its own
    // step.
    EXPECT_EQ(result.options.firmware_path, "");
    EXPECT_THAT(result.options.ports, ElementsAre("2-1.1", "2-1.10"));
    // An assertion, because the two lines after it index into the vector.
    ASSERT_EQ(result.options.port_paths.size(), 2u);
    EXPECT_EQ(result.options.port_paths[0], (usb::PortPath{2, {1, 1}}));
    // "1.10" must become ports 1 and 10. Reading the numbers as decimals or digit by digit would
    // confuse it with 2-1.1.
    EXPECT_EQ(result.options.port_paths[1], (usb::PortPath{2, {1, 10}}));
    // A ledger counts as a step by itself, so a station may run without any image. "--stat" also
    // checks that the switch can be shortened.
    const Outcome ledger_only = run_command_line({"--stat", "--serial-from", "l.txt"});
    EXPECT_EQ(ledger_only.status, std::nullopt);
    EXPECT_TRUE(ledger_only.options.station);
    // Without --station the same switch and file fill the ordinary path again, so the pairing of
    // switch and file is limited to station runs.
    EXPECT_EQ(run_command_line({"--usb-fw", "fw.img"}).options.firmware_path, "fw.img");
}

const std::string station_needs_a_step =
    "Invalid programming arguments : --station needs a step for the boards: --usb-recov BOOT, --usb-fw FILE, "
    "--usb-fpga FILE or --serial-from LEDGER. ";

// The argument is the end of the sentence, verb and full stop included, because the verb changes
// with the number of options: "--all was given." but "--verify-only and --wait were given."
std::string station_only(const std::string& given) {
    return "Invalid programming arguments : --station serves the boards with --usb-recov, --usb-fw, --usb-fpga and "
           "--serial-from only, but " +
           given + " ";
}

class BadStation : public ::testing::TestWithParam<EndingCase> {};

// Comparing the optional status directly with a number also fails when the status is empty, so no
// separate check comes first.
TEST_P(BadStation, IsRefusedBeforeAnyBoard) {
    const Outcome result = run_command_line(GetParam().arguments);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_THAT(result.lines, ElementsAreArray(GetParam().lines));
}

// A file counts for a step only as the very next argument: "--usb-recov --port 2-1.1 boot.img"
// leaves --usb-recov without its file, -f does not supply one either, and a second path after
// "--usb-fw a.img" belongs to no switch. --skip-unchanged is not a step, so alone it still gives
// the missing-step message. With several ports the one that cannot be read is named, and a
// repeated port is refused. The last case is the reverse: a ledger without --station.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadStation,
    ::testing::Values(
        EndingCase{{"--station"}, 1, {station_needs_a_step}},
        EndingCase{{"--station", "--port", "2-1.1", "--skip-unchanged"}, 1, {station_needs_a_step}},
        EndingCase{{"--station", "--usb-fw"}, 1,
                   {"Invalid programming arguments : --usb-fw needs its file right after it with --station: --usb-fw "
                    "FILE."}},
        EndingCase{{"--station", "--usb-recov", "--port", "2-1.1", "boot.img"}, 1,
                   {"Invalid programming arguments : --usb-recov needs its file right after it with --station: "
                    "--usb-recov BOOT."}},
        EndingCase{{"--station", "--usb-fw", "a.img", "b.img"}, 1,
                   {"Invalid programming arguments : the file b.img was given without --usb-recov, --usb-fw or "
                    "--usb-fpga right before it. "}},
        EndingCase{{"--station", "--usb-fw", "-f", "a.img"}, 1,
                   {"Invalid programming arguments : --usb-fw needs its file right after it with --station: --usb-fw "
                    "FILE."}},
        EndingCase{{"--station", "--all", "--usb-fw", "a.img"}, 1, {station_only("--all was given.")}},
        EndingCase{{"--station", "--usb-fpga", "a.bit", "--usb-save-fw", "s.bin", "--size", "1K"}, 1,
                   {station_only("--usb-save-fw and --size were given.")}},
        EndingCase{{"--station", "--usb-fpga", "a.bit", "--verify-only", "--wait", "5"}, 1,
                   {station_only("--verify-only and --wait were given.")}},
        EndingCase{{"--station", "--serial-from", "l.txt", "--usb-write-serial", "5"}, 1,
                   {station_only("--usb-write-serial was given.")}},
        EndingCase{{"--station", "--usb-fw", "a.img", "--port", "2-1.1", "--port", "2-1.x"}, 1, bad_port_lines("2-1.x")},
        EndingCase{{"--station", "--usb-fw", "a.img", "--port", "2-1.1", "--port", "2-1.1"}, 1,
                   {"Invalid programming arguments : --port 2-1.1 was given twice. "}},
        EndingCase{{"--usb-fw", "a.img", "--serial-from", "l.txt"}, 1,
                   {"Invalid programming arguments : --serial-from goes with --station. "}}));

TEST(CommandLine, ListIsASwitchThatAbbreviates) {
    EXPECT_FALSE(run_command_line({"--usb-fw", "a.bin"}).options.list);
    // Even "--l" has to be enough, so a new long option beginning with "l" would fail this test.
    for (const char* list : {"--list", "--li", "--l"}) {
        EXPECT_TRUE(run_command_line({list}).options.list) << list;
    }
}

// The text is a fragment to look for after "Parsing error: ", not the whole line, unlike the
// validation messages, which are compared in full.
struct ParseErrorCase {
    std::vector<const char*> arguments;
    const char* library_text;
};

void PrintTo(const ParseErrorCase& parse_error, std::ostream* out) {
    for (const char* argument : parse_error.arguments) {
        *out << argument << ' ';
    }
}

class ParseError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseError, LogsDescriptionOptionsAndTheLibraryText) {
    // Runs at the Error threshold on purpose: after a parsing error the help lines must still
    // appear, although the help asked for with --help stays hidden at that level.
    const Outcome result = run_command_line(GetParam().arguments, Lumora::LogLevel::Error);
    ASSERT_TRUE(result.status.has_value());
    EXPECT_EQ(*result.status, 1);
    // Has to hold before the next two checks: std::equal reads as many captured lines as there are
    // help lines without testing for the end, and back() needs at least one line.
    ASSERT_EQ(result.lines.size(), help_lines.size() + 1);
    EXPECT_TRUE(std::equal(help_lines.begin(), help_lines.end(), result.lines.begin()));
    EXPECT_THAT(result.lines.back(), HasSubstr(std::string("Parsing error: ") + GetParam().library_text));
}

// A parsing error wins over --help, as "--help --bogus" shows. A bare path and -f fill the same
// option, so giving both counts as giving --firmware twice, while two bare paths are one
// positional too many. --port may be given once here because --station is absent. "--ver" fits
// --verbose, --version and --verify-only alike, so it is ambiguous.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseError,
    ::testing::Values(ParseErrorCase{{"--usb-f", "image.bin"}, "option '--usb-f' is ambiguous"},
                      ParseErrorCase{{"--usb-r"}, "option '--usb-r' is ambiguous"},
                      ParseErrorCase{{"--usb-re", "boot.img"}, "option '--usb-re' is ambiguous"},
                      ParseErrorCase{{"--usb-s", "out.bin", "--size", "1K"}, "option '--usb-s' is ambiguous"},
                      ParseErrorCase{{"--usb-save-f", "out.bin", "--size", "1K"}, "option '--usb-save-f' is ambiguous"},
                      ParseErrorCase{{"--usb-fpga", "a.bin", "--verify-only=yes"},
                                     "option '--verify-only' does not take any arguments"},
                      ParseErrorCase{{"--usb-save-fw", "out.bin", "--size"},
                                     "the required argument for option '--size' is missing"},
                      ParseErrorCase{{"--usb-save-fw", "out.bin", "--size", "1K", "--size", "2K"},
                                     "option '--size' cannot be specified more than once"},
                      ParseErrorCase{{"--ver"}, "option '--ver' is ambiguous"},
                      ParseErrorCase{{"--version=1"}, "option '--version' does not take any arguments"},
                      ParseErrorCase{{"--bogus"}, "unrecognised option '--bogus'"},
                      ParseErrorCase{{"--help", "--bogus"}, "unrecognised option '--bogus'"},
                      ParseErrorCase{{"a.bin", "b.bin"}, "too many positional options"},
                      ParseErrorCase{{"-f", "a.bin", "a.bin"}, "option '--firmware' cannot be specified more than once"},
                      ParseErrorCase{{"--usb-fw=yes"}, "option '--usb-fw' does not take any arguments"},
                      ParseErrorCase{{"--tavik-revision"}, "the required argument for option '--tavik-revision' is missing"},
                      ParseErrorCase{{"--usb-fw", "a.bin", "--port"}, "the required argument for option '--port' is missing"},
                      ParseErrorCase{{"--port", "1-1", "--port", "1-2"}, "option '--port' cannot be specified more than once"},
                      ParseErrorCase{{"--list=yes"}, "option '--list' does not take any arguments"},
                      // Tokens holding the library's own placeholders once made it fill them in forever,
                      // or shown changed.
                      ParseErrorCase{{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
                      ParseErrorCase{{"--%original_token%"}, "unrecognised option '--%original_token%'"},
                      ParseErrorCase{{"--usb-fw", "-%canonical_option%"}, "unrecognised option '-%canonical_option%'"},
                      ParseErrorCase{{"-%prefix%"}, "unrecognised option '-%prefix%'"},
                      ParseErrorCase{{"--usb-fw=%value%"}, "option '--usb-fw' does not take any arguments"}));

// Help asked for is logged at Info, so a higher threshold hides it, but the status is still 0 and
// the run does not go on to an operation.
TEST(CommandLine, HelpPrintsNothingAboveInfoAndStillEndsTheRun) {
    for (auto threshold : {Lumora::LogLevel::Warning, Lumora::LogLevel::Error}) {
        const Outcome result = run_command_line({"--help"}, threshold);
        EXPECT_EQ(result.status, 0);
        EXPECT_THAT(result.lines, ElementsAre());
    }
}

TEST(CommandLine, EveryFormOfTheFirmwarePathFillsTheSameField) {
    for (const auto& arguments : std::vector<std::vector<const char*>>{
             {"--usb-fw", "image.bin"}, {"--usb-fw", "-f", "image.bin"}, {"--usb-fw", "--firmware", "image.bin"},
             {"--usb-fw", "--firmware=image.bin"}}) {
        const Outcome result = run_command_line(arguments);
        EXPECT_EQ(result.status, std::nullopt);
        // Checked together with the flag below, since -f must add the path without disturbing the
        // operation chosen by the switch.
        EXPECT_EQ(result.options.firmware_path, "image.bin");
        EXPECT_TRUE(result.options.usb_fw);
    }
}

TEST(CommandLine, AbbreviationUsbRecIsUsbRecov) {
    const Outcome result = run_command_line({"--usb-rec", "boot.img"});
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_TRUE(result.options.usb_recov);
    EXPECT_EQ(result.options.firmware_path, "boot.img");
}

// Takes the version from the macro, so no version number has to be kept in step here. The leading
// std::string makes the additions join text.
const std::string version_line = std::string("lumora_cx3_updater ") + LUMORA_UPDATER_VERSION + "\n";

// The version must not depend on the log level, so a script can read it even when the threshold
// would hide Info lines. The empty log shows that it is not printed twice.
TEST(CommandLine, VersionGoesToStandardOutputWhateverTheThreshold) {
    for (auto threshold : {Lumora::LogLevel::Info, Lumora::LogLevel::Error}) {
        const Outcome result = run_command_line({"--version"}, threshold);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.standard_output, version_line);
        EXPECT_THAT(result.lines, ElementsAre());
    }
}

// Each of the other arguments would be refused alone or in its pair: two flash switches, both
// verbosities and an unknown revision. None of them may add a line or change the status.
TEST(CommandLine, VersionEndsTheRunBeforeAnyOtherCheck) {
    const Outcome result = run_command_line({"--usb-fw", "--usb-fpga", "-v", "-q", "--tavik-revision", "revC",
                                             "--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_output, version_line);
    EXPECT_THAT(result.lines, ElementsAre());
}

// --version comes first on the line, so this shows that the choice follows a fixed rank and not
// the order typed. The empty standard output means the version is not printed alongside the help.
TEST(CommandLine, HelpWinsOverVersion) {
    const Outcome result = run_command_line({"--version", "-h"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_THAT(result.lines, ElementsAreArray(help_lines));
}

// The threshold before the run is part of the case, because a switch has to give the same level
// whatever level it starts from.
struct VerbosityCase {
    std::vector<const char*> arguments;
    Lumora::LogLevel threshold_before;
    Lumora::LogLevel threshold_after;
};

void PrintTo(const VerbosityCase& verbosity, std::ostream* out) {
    for (const char* argument : verbosity.arguments) {
        *out << argument << ' ';
    }
    *out << "from threshold " << static_cast<int>(verbosity.threshold_before);
}

class Verbosity : public ::testing::TestWithParam<VerbosityCase> {};

// The threshold the run starts with stands for LUMORA_LOG_LEVEL.
TEST_P(Verbosity, SetsTheThresholdOverTheEnvironment) {
    const Outcome result = run_command_line(GetParam().arguments, GetParam().threshold_before);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.threshold, GetParam().threshold_after);
    EXPECT_TRUE(result.options.usb_read_serial);
}

// The switches set a level rather than move it one way: -v goes from Error down to Debug, -q from
// Trace up to Error. With neither switch, Warning stays Warning.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Verbosity,
    ::testing::Values(VerbosityCase{{"-v", "--usb-read-serial"}, Lumora::LogLevel::Error, Lumora::LogLevel::Debug},
                      VerbosityCase{{"--usb-read-serial", "--verbose"}, Lumora::LogLevel::Warning, Lumora::LogLevel::Debug},
                      VerbosityCase{{"-q", "--usb-read-serial"}, Lumora::LogLevel::Trace, Lumora::LogLevel::Error},
                      VerbosityCase{{"--quiet", "--usb-read-serial"}, Lumora::LogLevel::Info, Lumora::LogLevel::Error},
                      VerbosityCase{{"--usb-read-serial"}, Lumora::LogLevel::Warning, Lumora::LogLevel::Warning}));

// --quiet raises the threshold to Error, so this holds only while refusals are logged at that
// level; logging them lower would leave a failed run without an explanation.
TEST(CommandLine, QuietStillShowsUsageErrors) {
    const Outcome result = run_command_line({"-q", "--usb-fw", "--usb-fpga"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.lines, ElementsAre(both_switches));
}

TEST(CommandLine, NoProgressIsASwitch) {
    EXPECT_TRUE(run_command_line({"--usb-fw", "image.bin", "--no-progress"}).options.no_progress);
    EXPECT_FALSE(run_command_line({"--usb-fw", "image.bin"}).options.no_progress);
}

// The address starts as 0 in the options and is filled in from the revision while the command line
// is handled, so later stages need not know the revision names.
TEST(CommandLine, RevisionChoosesTheEepromAddress) {
    const Outcome revision_a = run_command_line({"--usb-read-serial", "--tavik-revision", "revA"});
    EXPECT_EQ(revision_a.status, std::nullopt);
    EXPECT_EQ(revision_a.options.eeprom_address, 0x50);

    // Giving no revision must act like revB, address included. The serial number stays the text
    // that was typed, hex prefix and all; it is not turned into a number at this stage.
    const Outcome default_revision = run_command_line({"--usb-write-serial", "0x4d2"});
    EXPECT_EQ(default_revision.status, std::nullopt);
    EXPECT_EQ(default_revision.options.board_revision, "revB");
    EXPECT_EQ(default_revision.options.eeprom_address, 0x5E);
    EXPECT_EQ(default_revision.options.usb_write_serial, "0x4d2");
    EXPECT_THAT(default_revision.lines, ElementsAre());
}

}  // namespace
