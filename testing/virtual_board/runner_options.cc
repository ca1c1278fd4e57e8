#include "testing/virtual_board/runner_options.h"

#include <boost/program_options.hpp>

#include <charconv>
#include <sstream>

namespace virtual_board {

namespace po = boost::program_options;

namespace {

const char* const kUsage = "Usage: lumora-virtual-board [options] -- COMMAND [ARGS...]";

const char* const kDescription = R"(
Starts an emulated camera board (and any extra devices) on a private umockdev bus, runs
COMMAND under it with libumockdev-preload, and exits with COMMAND's exit status (128+N
when a signal N killed it). Its own errors: 125 (bad options, unreadable or unwritable
files); 127 when COMMAND cannot be started.

Fault RULE: comma-separated key=value pairs.
  kind=stall|io|timeout|gone|short|corrupt  what happens (required):
      stall -EPIPE, io -EIO, gone -ENODEV for that one transfer; timeout: no answer, the
      host's own time limit ends it (a request without limit waits forever); short: only
      length=N bytes move (default half of wLength); corrupt: the bits of data byte
      offset=N (default 0) are flipped in what is read back or in what is stored
  request=0xC6   bRequest to match (default any)
  direction=in|out   (default any)
  index=N        wIndex to match (default any)
  nth=N          the Nth matching transfer, counted from 1 (default 1)
  every          every matching transfer from the Nth on
  e.g. --fault nth=3,request=0xc6,kind=corrupt

Transcript file: one line per control transfer of the main board, seven fields:
  bmRequestType bRequest wValue wIndex wLength result data
  hex (2 digits) hex (2) hex (4) hex (4) decimal, result decimal (bytes moved, or
  -errno: -32 stall, -5 I/O error, -110 timeout, -19 device gone), data lower-case hex
  without blanks, bytes sent (OUT) or returned (IN), "-" when none. E.g.:
  c0 72 0000 0000 2 2 3000

Counts file: one line per request code and direction, by rising code, in this form:
  c5 out 4096       bRequest (hex), in or out, number of transfers

RAM file: first line "start XXXXXXXX" with the entry address of the start request,
or "start -" when none came; then the written RAM, one line per run of at most 32
contiguous bytes: "AAAAAAAA" address, one blank, the bytes in hex, by rising address.

Flash images are loaded from offset 0 before the run; the saved flash images are the
whole 16 MiB, the saved EEPROM the whole 128 KiB.

Options)";

std::optional<long> parse_integer(const std::string& text, int base) {
  std::string_view digits = text;
  if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

po::options_description option_table() {
  po::options_description options(std::string(kUsage) + "\n" + kDescription, 110);
  // clang-format off
  options.add_options()
    ("help", "show this text")
    ("board", po::value<std::string>()->default_value("HOLM"), "main board: CYBOOT, CYFLASH, GALEN, HOLM or ORVANE")
    ("speed", po::value<std::string>()->default_value("5000"), "sysfs speed text in Mbit/s: 1.5, 12, 480, 5000, 10000 (other text: unknown)")
    ("system-id", po::value<std::string>()->default_value("0x30"), "answer to the system identifier request, hex")
    ("eeprom-address", po::value<std::string>()->default_value("0x5e"), "7-bit I2C address of the EEPROM, hex")
    ("eeprom-error", po::value<std::string>()->default_value("0x05"), "I2C driver status after a request to another I2C address, hex")
    ("eeprom-status-after-write", po::value<std::string>(), "force this I2C driver status after each good EEPROM write, hex")
    ("busy", po::value<int>()->default_value(0), "flash status answers busy N times after each erase or write")
    ("fw-flash-in", po::value<std::string>(), "load the controller-firmware flash from FILE")
    ("fw-flash-out", po::value<std::string>(), "save the controller-firmware flash (16 MiB) to FILE")
    ("fpga-flash-in", po::value<std::string>(), "load the FPGA flash from FILE")
    ("fpga-flash-out", po::value<std::string>(), "save the FPGA flash (16 MiB) to FILE")
    ("eeprom-in", po::value<std::string>(), "load the EEPROM from FILE")
    ("eeprom-out", po::value<std::string>(), "save the EEPROM (128 KiB) to FILE")
    ("ram-out", po::value<std::string>(), "save the boot loader RAM and start address to FILE (text, see above)")
    ("transcript", po::value<std::string>(), "write the transcript of control transfers to FILE")
    ("counts", po::value<std::string>(), "write how many transfers each request had to FILE (see above)")
    ("leave-after-start", po::bool_switch(), "the board leaves the bus after the boot loader's start request")
    ("fault", po::value<std::vector<std::string>>()->composing(), "inject a fault, RULE as above (repeatable)")
    ("gone-after", po::value<int>(), "the board is gone after N transfers")
    ("add-board", po::value<std::vector<std::string>>()->composing(), "plug in another board NAME[:SPEED] (repeatable)")
    ("add-unopenable", po::value<std::vector<std::string>>()->composing(), "list a device NAME[:SPEED] that cannot be opened (repeatable)");
  // clang-format on
  return options;
}

std::string text_of(const po::variables_map& values, const char* name) {
  return values.count(name) ? values[name].as<std::string>() : std::string();
}

std::optional<ExtraDevice> parse_device(const std::string& text) {
  const size_t colon = text.find(':');
  ExtraDevice device{text.substr(0, colon)};
  if (colon != std::string::npos) device.speed = text.substr(colon + 1);
  if (!find_identity(device.name) || device.speed.empty()) return std::nullopt;
  return device;
}

// Reads the options that need checking beyond their type; returns an error text or "".
std::string read_board(const po::variables_map& values, RunnerOptions& options) {
  BoardConfig& board = options.board;
  board.name = text_of(values, "board");
  if (!find_identity(board.name)) return "unknown board '" + board.name + "'";
  board.speed = text_of(values, "speed");
  auto system_id = parse_integer(text_of(values, "system-id"), 16);
  if (!system_id || *system_id > 0xFFFF) return "--system-id needs a 16-bit hex value";
  board.system_id = static_cast<uint16_t>(*system_id);
  auto eeprom_address = parse_integer(text_of(values, "eeprom-address"), 16);
  if (!eeprom_address || *eeprom_address > 0x7F) return "--eeprom-address needs a 7-bit hex value";
  board.eeprom_address = static_cast<uint8_t>(*eeprom_address);
  auto eeprom_error = parse_integer(text_of(values, "eeprom-error"), 16);
  if (!eeprom_error || *eeprom_error > 0xFF) return "--eeprom-error needs a byte in hex";
  board.eeprom_missing_device_status = static_cast<uint8_t>(*eeprom_error);
  if (values.count("eeprom-status-after-write")) {
    auto status = parse_integer(text_of(values, "eeprom-status-after-write"), 16);
    if (!status || *status > 0xFF) return "--eeprom-status-after-write needs a byte in hex";
    board.eeprom_status_after_write = static_cast<uint8_t>(*status);
  }
  board.busy_polls = values["busy"].as<int>();
  if (board.busy_polls < 0) return "--busy needs a count of 0 or more";
  board.leave_after_start = values["leave-after-start"].as<bool>();
  return {};
}

std::string read_devices_and_faults(const po::variables_map& values, RunnerOptions& options) {
  const auto list = [&](const char* name) {
    return values.count(name) ? values[name].as<std::vector<std::string>>() : std::vector<std::string>();
  };
  for (const std::string& text : list("fault")) {
    std::string error;
    auto rule = parse_fault_rule(text, error);
    if (!rule) return "--fault " + text + ": " + error;
    options.faults.push_back(*rule);
  }
  if (values.count("gone-after")) {
    options.gone_after = values["gone-after"].as<int>();
    if (*options.gone_after < 0) return "--gone-after needs a count of 0 or more";
  }
  for (const std::string& text : list("add-board")) {
    auto device = parse_device(text);
    if (!device) return "--add-board " + text + ": expected NAME[:SPEED] with a known board name";
    options.extra_boards.push_back(*device);
  }
  for (const std::string& text : list("add-unopenable")) {
    auto device = parse_device(text);
    if (!device) return "--add-unopenable " + text + ": expected NAME[:SPEED] with a known board name";
    options.unopenable.push_back(*device);
  }
  return {};
}

void read_files(const po::variables_map& values, RunnerOptions& options) {
  options.fw_flash_in = text_of(values, "fw-flash-in");
  options.fw_flash_out = text_of(values, "fw-flash-out");
  options.fpga_flash_in = text_of(values, "fpga-flash-in");
  options.fpga_flash_out = text_of(values, "fpga-flash-out");
  options.eeprom_in = text_of(values, "eeprom-in");
  options.eeprom_out = text_of(values, "eeprom-out");
  options.ram_out = text_of(values, "ram-out");
  options.transcript = text_of(values, "transcript");
  options.counts = text_of(values, "counts");
}

}  // namespace

std::string runner_help() {
  std::ostringstream text;
  text << option_table();
  return text.str();
}

std::optional<RunnerOptions> parse_runner_options(int argc, const char* const* argv, std::string& error) {
  RunnerOptions options;
  int split = 1;
  while (split < argc && std::string_view(argv[split]) != "--") ++split;
  for (int i = split + 1; i < argc; ++i) options.command.emplace_back(argv[i]);

  po::variables_map values;
  try {
    po::store(po::command_line_parser(split, argv).options(option_table()).run(), values);
    po::notify(values);
  } catch (const po::error& failure) {
    error = failure.what();
    return std::nullopt;
  }
  if (values.count("help")) {
    options.help = true;
    return options;
  }
  error = read_board(values, options);
  if (error.empty()) error = read_devices_and_faults(values, options);
  if (error.empty() && options.command.empty()) error = "no command given after --";
  if (!error.empty()) return std::nullopt;
  read_files(values, options);
  return options;
}

}  // namespace virtual_board
