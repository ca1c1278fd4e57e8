#include "firmware_updater/updater_options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/parse_error_text.h"

namespace po = boost::program_options;

namespace {

const char* const help_description =
    "Flash a CX3 device connected to the machine with the given firmware or bitstream.\n"
    "You can only pass one option --usb-fpga or --usb-fw at a time.\n";

const std::array<std::string, 2> valid_revisions = {"revA", "revB"};

const std::map<std::string, std::uint8_t> revision_eeprom_address = {
    {"revA", 0x50},
    {"revB", 0x5E},
};

const char* const port_path_form =
    "BUS-PORT[.PORT]..., as --list shows it (e.g. 2-1.4): numbers from 1 to 255, at most 7 ports";

constexpr unsigned line_length = 80;
constexpr unsigned min_description_length = 40;

struct OptionGroups {
    po::options_description visible{"Options", line_length, min_description_length};
    po::options_description hidden{"Hidden options", line_length, min_description_length};
    po::options_description all{line_length, min_description_length};
    po::positional_options_description positional;
};

void define_options(OptionGroups& groups, UpdaterOptions& options) {
    groups.visible.add_options()
        ("help,h", "Produce help message.")
        ("usb-fpga", po::bool_switch(&options.usb_fpga)->default_value(false), "Flash fpga.")
        ("usb-fw", po::bool_switch(&options.usb_fw)->default_value(false), "Flash firmware.")
        ("usb-recov", po::bool_switch(&options.usb_recov)->default_value(false), "Load firmware to RAM.")
        ("usb-read-serial", po::bool_switch(&options.usb_read_serial)->default_value(false),
         "Read serial number from firmware.")
        ("list", po::bool_switch(&options.list)->default_value(false),
         "List the supported devices: port, name, speed.")
        ("port", po::value<std::string>()->value_name("PATH"),
         "Use only the device at this USB port (e.g. 2-1.4).");
    groups.hidden.add_options()
        ("usb-write-serial", po::value<std::string>(&options.usb_write_serial)->default_value(""),
         "Serial to write. in hexadecimal, up to 64bits.")
        ("tavik-revision", po::value<std::string>(&options.board_revision)->default_value("revB"),
         "Tavik board revision.")
        ("firmware,f", po::value<std::string>(), "Firmware file.");
    groups.all.add(groups.visible).add(groups.hidden);
    groups.positional.add("firmware", 1);
}

}  // namespace

std::optional<int> parse_command_line(int argc, const char* const argv[], UpdaterOptions& options) {
    OptionGroups groups;
    define_options(groups, options);
    po::variables_map parsed;
    try {
        po::store(po::command_line_parser(argc, argv).options(groups.all).positional(groups.positional).run(),
                  parsed);
        po::notify(parsed);
    } catch (const po::error& error) {
        UPDATER_LOG(Error) << help_description;
        UPDATER_LOG(Error) << groups.visible;
        UPDATER_LOG(Error) << "Parsing error:" << parse_error_text(error);
        return 1;
    }
    if (parsed.count("help") > 0 || argc == 1) {
        UPDATER_LOG(Info) << help_description;
        UPDATER_LOG(Info) << groups.visible;
        return 0;
    }
    if (parsed.count("firmware") > 0) {
        options.firmware_path = parsed["firmware"].as<std::string>();
    }
    if (parsed.count("port") > 0) {
        options.port = parsed["port"].as<std::string>();
    }
    return std::nullopt;
}

std::optional<int> validate_options(UpdaterOptions& options) {
    const bool both_flash_switches = options.usb_fw && options.usb_fpga;
    if (both_flash_switches) {
        UPDATER_LOG(Error) << "Invalid programming arguments : only one of --usb-fpga or --usb-fw parameter "
                              "can be used at the same time.";
    }
    const auto revision = std::find(valid_revisions.begin(), valid_revisions.end(), options.board_revision);
    if (revision == valid_revisions.end()) {
        std::string expected;
        for (const auto& revision : valid_revisions) {
            expected += revision + ", ";
        }
        expected.erase(expected.size() - 2);
        UPDATER_LOG(Error) << "Invalid board revision for --tavik-revision.\nExpected values are: " << expected;
        return 1;
    }
    options.eeprom_address = revision_eeprom_address.at(*revision);
    if (options.port) {
        options.port_path = usb::parse_port_path(*options.port);
        if (!options.port_path) {
            UPDATER_LOG(Error) << "Invalid USB port for --port: " + *options.port + "\nExpected " + port_path_form;
            return 1;
        }
    }
    if (both_flash_switches) {
        return 1;
    }
    return std::nullopt;
}
