/*
 * Turns the command line into an UpdaterOptions in two passes. parse_command_line lets
 * boost::program_options split the words, copies them into the options mostly as text, and answers
 * help and version itself. The validators then refuse what does not fit together, and
 * validate_options turns the remaining text into numbers, port paths and an EEPROM address.
 * Parsing has to come first, since the validators read the fields it filled. Throughout, an empty
 * status means carry on, while a number is the exit status to end with: 0 when the request was
 * answered, 1 after an error was logged.
 */
#include "firmware_updater/updater_options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "firmware_updater/byte_size.h"
#include "firmware_updater/front_end_log.h"
#include "firmware_updater/json_lines.h"
#include "firmware_updater/operation.h"
#include "firmware_updater/parse_error_text.h"
#include "firmware_updater/run_record_json.h"
#include "sdk_base/log_options.h"
#include "usb/retries.h"

namespace po = boost::program_options;

namespace {

const char* const help_description =
    "Flash a CX3 device connected to the machine with the given firmware or bitstream.\n"
    "You can only pass one option --usb-fpga or --usb-fw at a time.\n";

// Each name here must also be a key of revision_eeprom_address: validate_options checks a revision
// against this list, then looks it up with at(), which throws on a missing key.
const std::array<std::string, 2> valid_revisions = {"revA", "revB"};

const std::map<std::string, std::uint8_t> revision_eeprom_address = {
    {"revA", 0x50},
    {"revB", 0x5E},
};

// Texts like this one follow "Expected" in an error message. The check itself is done by
// usb::parse_port_path, so a change to the accepted form has to be made in both places.
const char* const port_path_form =
    "BUS-PORT[.PORT]..., as --list shows it (e.g. 2-1.4): numbers from 1 to 255, at most 7 ports";

const char* const byte_size_form =
    "a number of bytes from 1 on, with K (1024) or M (1048576) after it if wanted: 4096, 64K, 16M";

// Repeats the limit held in longest_wait_seconds, and the help text of --wait repeats it once
// more; the three have to change together.
const char* const wait_form = "a number of seconds from 1 to 600";
// parse_count accepts at most three digits, so a limit above 999 could not be reached without
// changing that function too.
constexpr int longest_wait_seconds = 600;
const char* const board_count_form = "a number of boards from 1 to 127";
// The upper bound checked is usb::most_retries, while this text and the help of --retries spell
// out 10; keep them equal.
const char* const retries_form = "a number of retries from 0 to 10";
// As many devices as one bus can address.
constexpr int most_boards = 127;

constexpr unsigned line_length = 80;
// Columns kept for the descriptions in the help, out of the 80 of a line. Boost needs this to stay
// below the line length.
constexpr unsigned min_description_length = 40;

// The parser is given `all`, and the help prints `visible`, so an option in `hidden` works without
// being listed. `positional` gives words that stand without an option the name "firmware".
struct OptionGroups {
    po::options_description visible{"Options", line_length, min_description_length};
    po::options_description hidden{"Hidden options", line_length, min_description_length};
    po::options_description all{line_length, min_description_length};
    po::positional_options_description positional;
};

// A text option, or one that takes several when `several`.
po::value_semantic* text_value(bool several, const char* name) {
    // The type chosen here decides how the value must be read back: as<std::string>() on an option
    // that takes several throws, which is why parse_command_line tests `station` before it reads
    // --firmware or --port. The options description that receives the returned pointer owns it.
    if (several) {
        return po::value<std::vector<std::string>>()->value_name(name);
    }
    return po::value<std::string>()->value_name(name);
}

// With --station each step's file follows its switch and --port may repeat:
// the options that take them take several.
void define_options(OptionGroups& groups, UpdaterOptions& options, bool station) {
    // The switches are bound to fields of `options`, which po::notify writes, with false for a
    // switch that was not given. As they have a default, count() is above 0 for them even when
    // absent, so the fields have to be read instead. Text options without a default are not bound:
    // parse_command_line copies them if they were given.
    groups.visible.add_options()
        ("help,h", "Produce help message.")
        ("usb-fpga", po::bool_switch(&options.usb_fpga)->default_value(false), "Flash fpga.")
        ("usb-fw", po::bool_switch(&options.usb_fw)->default_value(false), "Flash firmware.")
        ("verify-only", po::bool_switch(&options.verify_only)->default_value(false),
         "With --usb-fpga or --usb-fw: compare, write nothing.")
        ("skip-unchanged", po::bool_switch(&options.skip_unchanged)->default_value(false),
         "With --usb-fpga or --usb-fw: write changed blocks only.")
        ("usb-recov", po::bool_switch(&options.usb_recov)->default_value(false), "Load firmware to RAM.")
        ("usb-read-serial", po::bool_switch(&options.usb_read_serial)->default_value(false),
         "Read serial number from firmware.")
        ("usb-save-fpga", po::bool_switch(&options.usb_save_fpga)->default_value(false),
         "Save the start of the FPGA flash into the file.")
        ("usb-save-fw", po::bool_switch(&options.usb_save_fw)->default_value(false),
         "Save the start of the firmware flash into the file.")
        ("size", po::value<std::string>()->value_name("N"), "Bytes to save: N, NK or NM (e.g. 16M).")
        ("list", po::bool_switch(&options.list)->default_value(false),
         "List the supported devices: port, name, speed.")
        ("port", text_value(station, "PATH"),
         "Use only the device at this USB port (e.g. 2-1.4).")
        ("wait", po::value<std::string>()->value_name("SECONDS"),
         "Wait up to SECONDS (1 to 600) for a board to appear; after --usb-recov, for it to come back.")
        ("all", po::bool_switch(&options.all)->default_value(false),
         "Run the operation on every supported device at once.")
        ("expect", po::value<std::string>()->value_name("N"),
         "With --all: end the run before any board is used unless N boards are found.")
        ("station", po::bool_switch(&options.station)->default_value(false),
         "Serve each port's boards until stopped: --usb-recov BOOT, --usb-fw FILE, --usb-fpga FILE.")
        ("serial-from", po::value<std::string>()->value_name("LEDGER"),
         "With --station: write each camera board the next serial number of LEDGER.")
        ("version", "Print the program name and version.")
        ("verbose,v", po::bool_switch(&options.verbose)->default_value(false),
         "Log every line, debug lines included.")
        ("quiet,q", po::bool_switch(&options.quiet)->default_value(false), "Log errors only.")
        ("no-progress", po::bool_switch(&options.no_progress)->default_value(false),
         "No progress line, even on a terminal.")
        ("json", po::bool_switch(&options.json)->default_value(false),
         "Standard output: JSON Lines only (progress, results).")
        ("record", po::value<std::string>()->value_name("FILE"),
         "Append each result to FILE as one JSON line.");
    groups.visible.add_options()
        ("restore", po::value<std::string>()->value_name("JOURNAL"),
         "Write back the bytes a journal of kept bytes holds, where the flash is blank.");
    // Taken as text, like --wait, --expect and --size, so that the validation decides what a
    // number may look like and words the error, rather than the library's own conversion.
    groups.visible.add_options()
        ("retries", po::value<std::string>()->value_name("N"),
         "Try a failed block, read or request up to N (0 to 10) more times.");
    // These are parsed like the others but stay out of the help. Without --tavik-revision the
    // board counts as revB, which validate_options turns into address 0x5E.
    groups.hidden.add_options()
        ("usb-write-serial", po::value<std::string>(&options.usb_write_serial)->default_value(""),
         "Serial to write. in hexadecimal, up to 64bits.")
        ("tavik-revision", po::value<std::string>(&options.board_revision)->default_value("revB"),
         "Tavik board revision.")
        ("firmware,f", text_value(station, "arg"), "Firmware file.")
        // --s abbreviated --size before --skip-unchanged came; as a name of its
        // own it still means it, where a prefix of both would be ambiguous.
        ("s", po::value<std::string>(), "Bytes to save.");
    // add() copies the groups, so this must stay after the last option is defined: one added to
    // `visible` later would show in the help and still be unknown to the parser.
    groups.all.add(groups.visible).add(groups.hidden);
    // -1 lets any number of bare words through, as a station run has one file for each step. With
    // 1, a second bare word makes the parser throw, and the run ends as a parsing error.
    groups.positional.add("firmware", station ? -1 : 1);
}

// Whether the command line asks for --station, as the option library will
// read it: the whole name or a prefix of it that no other option has.
bool asks_for_station(int argc, const char* const argv[]) {
    // This scan has to run before the options are defined, because their types depend on the
    // answer; the parser cannot be asked yet.
    const std::string station = "--station";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // After "--" the parser takes the remaining words as files, so a --station found there
        // would not be a switch.
        if (word == "--") {
            return false;
        }
        // Four characters is "--st", the shortest prefix that belongs to --station alone: "--s" is
        // an option of its own, and --size, --skip-unchanged and --serial-from part from it at the
        // next letter. A word longer than "--station" does not compare equal, so "--stations" is
        // not taken for it.
        if (word.size() >= 4 && station.compare(0, word.size(), word) == 0) {
            return true;
        }
    }
    return false;
}

// With --station: each file given right after --usb-recov, --usb-fw or
// --usb-fpga is that step's. The first file that follows none of them is
// left in firmware_path for validation to refuse.
void take_station_files(const po::parsed_options& given, UpdaterOptions& options) {
    // Points to the field waiting for a file while the previous option was a step switch, and is
    // null otherwise. With `--station --usb-recov a --usb-fw b c`, a goes to station_boot and b to
    // station_firmware; c follows a file, not a switch, so it lands in firmware_path and
    // station_steps_valid refuses it.
    std::string* step_file = nullptr;
    for (const po::option& option : given.options) {
        // Bare words and -f both arrive under this key. They differ in position_key, which is
        // negative for a named option, so a file given with -f is not taken as a step's file even
        // right after the switch.
        const bool file = option.string_key == "firmware";
        if (file && step_file != nullptr && option.position_key >= 0 && !option.value.empty()) {
            *step_file = option.value.front();
        } else if (file && options.firmware_path.empty() && !option.value.empty()) {
            options.firmware_path = option.value.front();
        }
        // Set anew after every option, so a switch waits for the very next word and no further. In
        // `--usb-fw --usb-fpga x`, the file goes to --usb-fpga and --usb-fw stays without one.
        step_file = option.string_key == "usb-recov" ? &options.station_boot
                    : option.string_key == "usb-fw"  ? &options.station_firmware
                    : option.string_key == "usb-fpga" ? &options.station_fpga
                                                      : nullptr;
    }
}

// Decimal digits only, no sign, no leading zero: what the operator meant is never a guess.
// From 1 to `most` (at most three digits).
std::optional<int> parse_count(const std::string& text, int most) {
    // The length test also protects std::stoi below: three digits cannot overflow an int. With a
    // limit of 600, "600" passes, while "601", "060", "+5", "0" and an empty text give nothing.
    if (text.empty() || text.size() > 3 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int count = std::stoi(text);
    return count <= most ? std::optional<int>(count) : std::nullopt;
}

// "--usb-fpga", "--usb-fpga and --usb-fw", "--usb-fpga, --usb-fw and --usb-recov".
std::string in_a_sentence(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text += i + 1 == words.size() ? " and " : ", ";
        }
        text += words[i];
    }
    return text;
}

// Keeps the order of the operations, so a message names them as named_operations listed them.
std::vector<std::string> options_of(const std::vector<Operation>& operations) {
    std::vector<std::string> options;
    for (const Operation operation : operations) {
        options.push_back(option_of(operation));
    }
    return options;
}

// One run, one operation, and it must be able to run: logs why not and
// returns false.
bool one_operation_with_its_file(const UpdaterOptions& options) {
    const std::vector<Operation> named = named_operations(options);
    const bool has_file = !options.firmware_path.empty();
    // The switches that only modify a flash operation are checked before the operations are
    // counted, so `--verify-only` alone gets a message about what it needs.
    if (options.verify_only && !options.usb_fpga && !options.usb_fw) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --verify-only needs --usb-fpga or --usb-fw and the "
                              "image to compare the flash with.";
        return false;
    }
    if (options.skip_unchanged && !options.usb_fpga && !options.usb_fw) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --skip-unchanged needs --usb-fpga or --usb-fw and the "
                              "image to write.";
        return false;
    }
    if (options.skip_unchanged && options.verify_only) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --skip-unchanged writes what differs and --verify-only "
                              "writes nothing: give one of them.";
        return false;
    }
    // Limited to exactly these two; with a third operation the next check answers instead and
    // names all that were given.
    if (options.usb_fpga && options.usb_fw && named.size() == 2) {
        UPDATER_LOG(Error) << "Invalid programming arguments : only one of --usb-fpga or --usb-fw parameter "
                              "can be used at the same time.";
        return false;
    }
    if (named.size() > 1) {
        UPDATER_LOG(Error) << "Invalid programming arguments : only one operation can run at a time, but"
                           << in_a_sentence(options_of(named)) << "were given.";
        return false;
    }
    // At most one operation is left at this point, so front() is the operation of the run. The
    // size test comes first because front() on an empty vector is undefined.
    if (named.size() == 1 && takes_file(named.front()) && !has_file) {
        UPDATER_LOG(Error) << "Invalid programming arguments :" << option_of(named.front())
                           << "needs a file: give its path after the options or with -f.";
        return false;
    }
    // The opposite case: a file that nothing would read is refused rather than ignored, so a
    // forgotten --usb-fpga does not pass unnoticed.
    if (has_file && (named.empty() || !takes_file(named.front()))) {
        UPDATER_LOG(Error) << "Invalid programming arguments : the file" << options.firmware_path
                           << "was given without --usb-fpga, --usb-fw, --usb-recov, --usb-save-fpga or "
                              "--usb-save-fw to use it.";
        return false;
    }
    return true;
}

// --all serves every board with one operation: one serial number or one
// saved file cannot serve several. Logs why not and returns false.
bool all_boards_can_share(const UpdaterOptions& options) {
    if (!options.all) {
        // Without --all there is nothing else to check here, but --expect would have no effect, so
        // it is refused.
        if (options.expect) {
            UPDATER_LOG(Error) << "Invalid programming arguments : --expect goes with --all.";
            return false;
        }
        return true;
    }
    if (options.port) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --all and --port cannot be used together: --all "
                              "takes every board.";
        return false;
    }
    if (options.list) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --all and --list cannot be used together: --list "
                              "shows every board and sends none of them anything.";
        return false;
    }
    // Relies on one_operation_with_its_file having passed, so that at most one operation is named.
    // validate_options keeps that order.
    const Operation operation = operation_of(options);
    if (operation == Operation::none) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --all needs an operation for every board: --usb-fpga, "
                              "--usb-fw, --usb-recov or --usb-read-serial.";
        return false;
    }
    // A list of what is allowed: an operation missing from it is refused with --all. A new
    // operation that several boards can share has to be added here. Verifying and reading a serial
    // number qualify because they need no separate input for each board.
    const bool shared = operation == Operation::flash_fpga || operation == Operation::flash_firmware ||
                        operation == Operation::verify_fpga || operation == Operation::verify_firmware ||
                        operation == Operation::load_to_ram || operation == Operation::read_serial;
    if (!shared) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --all goes with --usb-fpga, --usb-fw, --usb-recov or "
                              "--usb-read-serial: one serial number or saved file cannot serve several boards.";
        return false;
    }
    return true;
}

// --station serves every board with its own steps, each with its file:
// logs why not and returns false.
bool station_steps_valid(const UpdaterOptions& options) {
    // Called for runs without --station as well, where its one task is to refuse a --serial-from
    // that nothing would use.
    if (!options.station) {
        if (options.serial_ledger) {
            UPDATER_LOG(Error) << "Invalid programming arguments : --serial-from goes with --station.";
            return false;
        }
        return true;
    }
    // Options a station run has no use for, each with whether it was given. --usb-write-serial has
    // no switch, so a text that is not empty counts as given. All the matches are gathered before
    // logging, so one message names them together.
    const std::pair<bool, const char*> others[] = {
        {options.all, "--all"},
        {options.verify_only, "--verify-only"},
        {options.usb_save_fpga, "--usb-save-fpga"},
        {options.usb_save_fw, "--usb-save-fw"},
        {options.size.has_value(), "--size"},
        {!options.usb_write_serial.empty(), "--usb-write-serial"},
        {options.usb_read_serial, "--usb-read-serial"},
        {options.wait.has_value(), "--wait"},
        {options.expect.has_value(), "--expect"}};
    std::vector<std::string> unused;
    for (const auto& [given, option] : others) {
        if (given) {
            unused.push_back(option);
        }
    }
    if (!unused.empty()) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --station serves the boards with --usb-recov, "
                              "--usb-fw, --usb-fpga and --serial-from only, but"
                           << in_a_sentence(unused) << (unused.size() == 1 ? "was given." : "were given.");
        return false;
    }
    // The tuples refer to the strings in `options` without copying them. The last member stands
    // for the file in the message, as the help text writes it.
    const std::tuple<bool, const std::string&, const char*, const char*> steps[] = {
        {options.usb_recov, options.station_boot, "--usb-recov", "BOOT"},
        {options.usb_fw, options.station_firmware, "--usb-fw", "FILE"},
        {options.usb_fpga, options.station_fpga, "--usb-fpga", "FILE"}};
    for (const auto& [given, file, option, placeholder] : steps) {
        // Catches a switch followed by another option or by the end of the line, where
        // take_station_files found no file to store.
        if (given && file.empty()) {
            UPDATER_LOG(Error) << "Invalid programming arguments :" << option
                               << "needs its file right after it with --station:" << option << Lumora::noSeparator
                               << placeholder << ".";
            return false;
        }
    }
    // With --station, firmware_path holds a file that followed no step switch, so anything in it
    // is an error.
    if (!options.firmware_path.empty()) {
        UPDATER_LOG(Error) << "Invalid programming arguments : the file" << options.firmware_path
                           << "was given without --usb-recov, --usb-fw or --usb-fpga right before it.";
        return false;
    }
    // A ledger alone is enough: a station may write serial numbers and flash nothing.
    if (!options.usb_recov && !options.usb_fw && !options.usb_fpga && !options.serial_ledger) {
        UPDATER_LOG(Error) << "Invalid programming arguments : --station needs a step for the boards: --usb-recov "
                              "BOOT, --usb-fw FILE, --usb-fpga FILE or --serial-from LEDGER.";
        return false;
    }
    return true;
}

// Each port of the station once, as a port path; logs why not and returns false.
bool station_ports_valid(UpdaterOptions& options) {
    // `ports` is filled for --station alone, so in other runs the loop does nothing and the answer
    // is true.
    for (const std::string& port : options.ports) {
        const auto path = usb::parse_port_path(port);
        if (!path) {
            UPDATER_LOG(Error) << "Invalid USB port for --port: " + port + "\nExpected " + port_path_form;
            return false;
        }
        // Compares the parsed paths, not the words typed. As it looks in the list it is filling,
        // port_paths must be empty on entry: validating the same options a second time would
        // report each port as a duplicate.
        if (std::find(options.port_paths.begin(), options.port_paths.end(), *path) != options.port_paths.end()) {
            UPDATER_LOG(Error) << "Invalid programming arguments : --port" << port << "was given twice.";
            return false;
        }
        options.port_paths.push_back(*path);
    }
    return true;
}

// --size goes with a save, and a save needs it: logs why not and returns
// false. Whether the size fits the flash is checked with the other inputs.
bool size_where_it_belongs(UpdaterOptions& options) {
    const Operation operation = operation_of(options);
    // For any other operation, and for none, a --size would go unused and is refused.
    if (!saves_flash(operation)) {
        if (options.size) {
            UPDATER_LOG(Error) << "Invalid programming arguments : --size is only for --usb-save-fpga and "
                                  "--usb-save-fw.";
            return false;
        }
        return true;
    }
    if (!options.size) {
        UPDATER_LOG(Error) << "Invalid programming arguments :" << option_of(operation)
                           << "needs --size: the number of bytes to save from the start of the flash.";
        return false;
    }
    // The number is worked out once and kept in save_size: "64K" becomes 65536 and "16M" becomes
    // 16777216.
    const auto bytes = parse_byte_size(*options.size);
    if (!bytes) {
        UPDATER_LOG(Error) << "Invalid size for --size: " + *options.size + "\nExpected " + byte_size_form;
        return false;
    }
    options.save_size = *bytes;
    return true;
}

// Scripts capture it, so it goes to standard output whatever the threshold.
// With --json, as the one object the output carries.
void print_version(const UpdaterOptions& options) {
    if (options.json) {
        print_json_line(version_json());
        return;
    }
    std::cout << "lumora_cx3_updater " << LUMORA_UPDATER_VERSION << std::endl;
}

// Either switch overrides LUMORA_LOG_LEVEL from here on.
std::optional<int> apply_verbosity(const UpdaterOptions& options) {
    // Checked before anything is changed, so a contradictory pair leaves the log level as it was.
    if (options.verbose && options.quiet) {
        UPDATER_LOG(Error) << "Invalid verbosity arguments : only one of --verbose or --quiet parameter can be "
                              "used at the same time.";
        return 1;
    }
    if (options.verbose || options.quiet) {
        // Starts from the current options and changes the level alone, so the other log settings
        // survive. With neither switch, nothing is set at all.
        Lumora::LogOptions log_options = Lumora::getLogOptions();
        log_options.setLevel(options.verbose ? Lumora::LogLevel::Debug : Lumora::LogLevel::Error);
        Lumora::setLogOptions(log_options);
    }
    return std::nullopt;
}

}  // namespace

// Returns nothing when the run should go on, 0 after help or version, and 1 when the line could
// not be parsed or asks for both verbosities. On a number, `options` may be filled in part and
// should not be used for a run.
std::optional<int> parse_command_line(int argc, const char* const argv[], UpdaterOptions& options) {
    OptionGroups groups;
    const bool station = asks_for_station(argc, argv);
    define_options(groups, options, station);
    po::variables_map parsed;
    try {
        const po::parsed_options given =
            po::command_line_parser(argc, argv).options(groups.all).positional(groups.positional).run();
        // store() keeps the values and adds the defaults; notify() then writes the bound fields.
        // Until notify() has run, the switches in `options` say nothing about the command line.
        po::store(given, parsed);
        po::notify(parsed);
        if (station) {
            take_station_files(given, options);
        }
    } catch (const po::error& error) {
        UPDATER_LOG(Error) << help_description;
        UPDATER_LOG(Error) << groups.visible;
        UPDATER_LOG(Error) << "Parsing error:" << parse_error_text(error);
        return 1;
    }
    // Help comes before version and before the verbosity, so -q does not hide it. An argc of 1
    // means the program name alone, which is answered with the help as well.
    if (parsed.count("help") > 0 || argc == 1) {
        UPDATER_LOG(Info) << help_description;
        UPDATER_LOG(Info) << groups.visible;
        return 0;
    }
    if (parsed.count("version") > 0) {
        print_version(options);
        return 0;
    }
    if (auto status = apply_verbosity(options)) {
        return status;
    }
    // In a station run the files were already shared out by take_station_files, and the stored
    // value is a list, so reading it as one string here would throw outside the try block.
    if (parsed.count("firmware") > 0 && !station) {
        options.firmware_path = parsed["firmware"].as<std::string>();
    }
    if (parsed.count("port") > 0 && !station) {
        options.port = parsed["port"].as<std::string>();
    }
    // A station keeps its ports in `ports` and leaves `port` empty; any other run does the
    // reverse. The validators count on one of the two being unset.
    if (parsed.count("port") > 0 && station) {
        options.ports = parsed["port"].as<std::vector<std::string>>();
    }
    // From here on, a field is set only if its option was given. That lets validation tell an
    // absent option from one with a bad value, such as an empty text.
    if (parsed.count("serial-from") > 0) {
        options.serial_ledger = parsed["serial-from"].as<std::string>();
    }
    if (parsed.count("wait") > 0) {
        options.wait = parsed["wait"].as<std::string>();
    }
    if (parsed.count("expect") > 0) {
        options.expect = parsed["expect"].as<std::string>();
    }
    if (parsed.count("restore") > 0) {
        options.restore = parsed["restore"].as<std::string>();
    }
    if (parsed.count("record") > 0) {
        options.record = parsed["record"].as<std::string>();
    }
    if (parsed.count("retries") > 0) {
        options.retries_given = parsed["retries"].as<std::string>();
    }
    // Both names fill the same field. "s" is read last, so it wins if both are given: `--size 4096
    // --s 64K` keeps "64K".
    for (const char* name : {"size", "s"}) {
        if (parsed.count(name) > 0) {
            options.size = parsed[name].as<std::string>();
        }
    }
    return std::nullopt;
}

// Gathers everything --list would ignore and names it in one message, so the operator can correct
// the line in one go. `--list --wait 5 --port 2-1.4` is refused with "--port and --wait", in the
// order of the table below.
std::optional<int> validate_list_options(const UpdaterOptions& options) {
    std::vector<std::string> unused = options_of(named_operations(options));
    if (!options.firmware_path.empty()) {
        unused.push_back("the file " + options.firmware_path);
    }
    // --port stands here twice, for `port` and for the `ports` of a station. Parsing fills one of
    // them at most, so the message names it once.
    const std::pair<bool, const char*> switches[] = {
        {options.verify_only, "--verify-only"}, {options.skip_unchanged, "--skip-unchanged"},
        {options.size.has_value(), "--size"},   {options.port.has_value(), "--port"},
        {options.wait.has_value(), "--wait"},   {options.expect.has_value(), "--expect"},
        {options.station, "--station"},         {options.serial_ledger.has_value(), "--serial-from"},
        {!options.ports.empty(), "--port"},      {options.record.has_value(), "--record"}};
    for (const auto& [given, option] : switches) {
        if (given) {
            unused.push_back(option);
        }
    }
    if (options.retries_given) {
        unused.push_back("--retries");
    }
    if (unused.empty()) {
        return std::nullopt;
    }
    UPDATER_LOG(Error) << "Invalid programming arguments : --list runs nothing else, but" << in_a_sentence(unused)
                       << (unused.size() == 1 ? "was given." : "were given.");
    return 1;
}

// Returns 1 after logging if anything is refused. Otherwise the text options have been turned into
// the values the run uses. Fields of options that were not given keep the values they came with.
std::optional<int> validate_options(UpdaterOptions& options) {
    // The result is kept and returned at the very end, so a missing file and a malformed --port
    // are both reported in one go. Within the chain the first refusal stops the rest, and the
    // order matters: the size and --all checks ask for the one operation, which is settled before
    // them. A station run skips those checks, as its own already refuses --size, --all and
    // --expect.
    const bool operation_refused = options.station ? !station_steps_valid(options)
                                                   : !station_steps_valid(options) ||
                                                         !one_operation_with_its_file(options) ||
                                                         !size_where_it_belongs(options) || !all_boards_can_share(options);
    // An exact match, case included: "revb" is refused.
    const auto revision = std::find(valid_revisions.begin(), valid_revisions.end(), options.board_revision);
    if (revision == valid_revisions.end()) {
        std::string expected;
        for (const auto& revision : valid_revisions) {
            expected += revision + ", ";
        }
        // Cuts the separator left after the last name: "revA, revB, " becomes "revA, revB". This
        // needs at least one revision in the list, since there would be nothing to cut from an
        // empty text.
        expected.erase(expected.size() - 2);
        UPDATER_LOG(Error) << "Invalid board revision for --tavik-revision.\nExpected values are: " << expected;
        return 1;
    }
    options.eeprom_address = revision_eeprom_address.at(*revision);
    // The single port of a run without --station; those of a station are parsed by
    // station_ports_valid just after.
    if (options.port) {
        options.port_path = usb::parse_port_path(*options.port);
        if (!options.port_path) {
            UPDATER_LOG(Error) << "Invalid USB port for --port: " + *options.port + "\nExpected " + port_path_form;
            return 1;
        }
    }
    if (!station_ports_valid(options)) {
        return 1;
    }
    if (options.wait) {
        const auto seconds = parse_count(*options.wait, longest_wait_seconds);
        if (!seconds) {
            UPDATER_LOG(Error) << "Invalid time for --wait: " + *options.wait + "\nExpected " + wait_form;
            return 1;
        }
        options.wait_seconds = *seconds;
    }
    if (options.expect) {
        const auto boards = parse_count(*options.expect, most_boards);
        if (!boards) {
            UPDATER_LOG(Error) << "Invalid number for --expect: " + *options.expect + "\nExpected " + board_count_form;
            return 1;
        }
        options.expected_boards = *boards;
    }
    if (options.retries_given) {
        // 0 is a count here, as the default it spells out.
        const auto retries = *options.retries_given == "0" ? std::optional<int>(0)
                                                            : parse_count(*options.retries_given, usb::most_retries);
        // "0" is let through before this test because parse_count refuses it, as its range starts
        // at 1. Forms such as "00" still go to parse_count and are refused.
        if (!retries) {
            UPDATER_LOG(Error) << "Invalid number for --retries: " + *options.retries_given + "\nExpected " +
                                      retries_form;
            return 1;
        }
        options.retries = *retries;
    }
    // Its reason was logged at the top, so nothing more is said here.
    if (operation_refused) {
        return 1;
    }
    return std::nullopt;
}
