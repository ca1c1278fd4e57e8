/*
 * Turns the runner's command line into a RunnerOptions, or into an error text. The arguments up to
 * the first "--" are parsed once against a single option table, then cut at each --port and
 * --operator into sections with a value map each, so that every board can have the same options
 * with its own values. The read functions fill a BoardSetup or OperatorSetup from one section, and
 * the port checks run last, over all boards together. Nearly all of them return an error text,
 * empty on success, and their callers stop at the first one that is not empty.
 */
#include "testing/virtual_board/runner_options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>

#include "testing/virtual_board/flash_timing.h"
#include "usb/port_path.h"

namespace virtual_board {

namespace po = boost::program_options;

namespace {

const char* const kUsage = "Usage: lumora-virtual-board [options] -- COMMAND [ARGS...]";

// Printed as it stands by runner_help, between the usage line and the option table. Default values
// and option names are repeated here by hand, so a change in option_table needs the same change in
// this text. The raw string ends at the first closing parenthesis that a double quote follows
// directly, so the text itself must not contain that pair.
const char* const kDescription = R"(
Starts emulated camera boards on a private umockdev bus, runs COMMAND under it with
libumockdev-preload, and exits with COMMAND's exit status (128+N when a signal N killed
it). Its own errors: 125 (bad options, unreadable or unwritable files); 127 when COMMAND
cannot be started. COMMAND starts as a shell starts it: every signal at its default
action and none blocked, whatever the runner inherited; SIGINT, SIGTERM and SIGHUP sent
to the runner are passed on to it. It gets the descriptors the runner was given, closed
ones closed. Started in the foreground of a terminal, the runner makes COMMAND's process
group of its own the terminal's foreground group, so that one Ctrl-C reaches COMMAND once;
Ctrl-Z stops the runner with it, and the terminal is the runner's again at the end.

Boards: without --port there is one board, described by the board options, on a host
controller of its own at its port 1 (2-1 at SuperSpeed, 1-1 below). Each --port PATH plugs
in one more board at PATH, described by the board options that follow, up to the next
--port. Board options before the first --port describe one more board on a controller of
its own (the first that no --port uses); with --port (or --operator) and none of them
there is no such board, and --board none leaves it out in any case (an empty bus). --add-board and
--add-unopenable plug in more boards, each on a controller of its own. Every board has its
own faults and files, and its own device node, which the updater locks while it uses the
board. E.g. three boards on one hub:
  lumora-virtual-board --port 2-1.1 --transcript a.txt --port 2-1.2 --board GALEN \
    --transcript b.txt --port 2-1.3 --unopenable -- lumora_cx3_updater --list

Ports, as on a USB 3 host: each controller k makes two buses, USB 2 bus 2k-1 and
SuperSpeed bus 2k, and every physical port has a side on each (sysfs links the two sides
as "peer" ports, usb1-port1 and usb2-port1, 1-1-port3 and 2-1-port3). PATH, the port path
as Linux names it (bus-port.port..., e.g. 2-1.2), names a physical port: its bus says
which controller (buses 1 and 2 are controller 1), and the board enumerates on that
controller's bus for its speed, with the same port numbers. A SuperSpeed board at 1-1.2
or 2-1.2 is 2-1.2; a high-speed (or slower) board at either is 1-1.2. A path whose bus
fits the board's speed means just what it says. Hubs on the way (here 1-1 and 2-1) come
with it, as a USB 3 hub: two halves, one on each bus, with the same port numbers.

Boards that come and go while COMMAND runs, each with its own files and transcript: a
board with --plug-in-after MS is plugged in (the kernel's "add" uevent) MS ms after
COMMAND starts; one with --leave-after-start is taken off the bus ("remove") after the
boot loader's start request; a board with --back-after MS at the same --port comes back
there MS ms after that, with the next device address on the bus, as the image it started
enumerates; the same physical port, so a board that left 1-1 at high speed comes back
at 2-1 at SuperSpeed. It may leave in its turn, for the next one to come back after it;
one with --unopenable comes as a device that cannot be opened. E.g. a board in its boot
loader that comes back as the flash programmer:
  lumora-virtual-board --port 1-1 --board CYBOOT --speed 480 --leave-after-start \
    --transcript boot.txt --port 2-1 --board CYFLASH --back-after 1300 \
    --transcript flash.txt -- lumora_cx3_updater --usb-recov --wait 10 prog.img

Boards that boot what their flash holds, and an operator who plugs them in, as on a
factory line: --operator PORTS (port paths, comma-separated, e.g. 2-1.1,2-1.2) starts the
operator's section; the board options after it describe its boards, and --board names the
camera they are (GALEN, HOLM or ORVANE). Each board is new and blank (flashes and EEPROM
erased, so no serial number) unless --fw-flash-in, --fpga-flash-in or --eeprom-in give it
contents. Whenever a board is powered (plugged in, new or again) it starts as what its
controller-firmware flash holds, as the controller's ROM judges it from offset 0: a boot
image with the "CY" signature, control byte bit 0 clear, image type 0xB0, section records
and an end record whose checksum is the sum of the data words, all within 512 KiB, makes
it the camera at --speed; anything else (an erased flash) the ROM boot loader, CYBOOT at
480. After the boot loader's start request (a RAM load) it leaves the bus and comes back
--restart-after MS later as what the RAM image runs, --ram-image (CYFLASH). At each port
the operator plugs in --operator-boards N boards one after the other (the first at once,
or --stagger MS times the port's place in the list after the start), and, when the port's
board is done with its step, acts --handling MS later: plugs it in again (a power cycle)
when it runs the --ram-image and its controller flash now holds a boot image, else takes
it out (done, or failed), and plugs in the next --handling MS after that. A step is done
when the board has had a control transfer since it came up and then none for --settle
MS. With --operator-rounds the operator works in rounds, as for a program that serves
every board at once: it acts on every port's board together, --handling MS after the
slowest is done with its step, so the next boards go in together too. Once every port's
last board is out the command gets --operator-done-signal (SIGTERM).
With --operator-dir DIR the operator writes there:
  events.txt   one line per event as it happens, "MS PORT N EVENT IDENTITY": ms since
               the start, the port, the board's number there (from 1), plug-in, left
               (after its start request), back (as the RAM image), replug or take-out,
               and what the board runs after it (before it, for left and take-out)
  PORT-N.txt   board N of PORT when taken out, lines "port PORT", "board N", "identity
               NAME", "fw-flash END SHA256", "fpga-flash END SHA256", "eeprom END SHA256"
               (END: the offset after the last byte that is not 0xFF, 0 when erased;
               SHA-256 of the bytes before it), "eeprom-serial HEX" (EEPROM bytes 0-7,
               the serial number of systems 0x30 and 0x31), "flash-serial HEX" (FPGA flash
               bytes 2457600-2457607, sector 600, system 0x23), and its board-time line
  counts.txt   at the end, per port: "PORT plugged N replugged N taken-out N"
E.g. two ports, two boards each, for a station script that serves every port:
  lumora-virtual-board --operator 2-1.1,2-1.2 --operator-boards 2 --handling 500 \
    --operator-dir out -- ./station.sh

Fault RULE: comma-separated key=value pairs.
  kind=stall|io|timeout|gone|short|corrupt|signal  what happens (required):
      stall -EPIPE, io -EIO, gone -ENODEV for that one transfer; timeout: no answer, the
      host's own time limit ends it (a request without limit waits forever); short: only
      length=N bytes move (default half of wLength); corrupt: the bits of data byte
      offset=N (default 0) are flipped in what is read back or in what is stored;
      signal: COMMAND is sent signal=N (default 15, SIGTERM), then the transfer is
      answered as usual; with again=MS, sent the signal once more MS ms later, and the
      transfer answered MS ms after that (one stop delivered twice, or a second stop)
  request=0xC6   bRequest to match (default any)
  direction=in|out   (default any)
  index=N        wIndex to match (default any)
  nth=N          the Nth matching transfer, counted from 1 (default 1)
  every          every matching transfer from the Nth on
  e.g. --fault nth=3,request=0xc6,kind=corrupt

Transcript file: one line per control transfer of the board, seven fields:
  bmRequestType bRequest wValue wIndex wLength result data
  hex (2 digits) hex (2) hex (4) hex (4) decimal, result decimal (bytes moved, or
  -errno: -32 stall, -5 I/O error, -110 timeout, -19 device gone), data lower-case hex
  without blanks, bytes sent (OUT) or returned (IN), "-" when none. E.g.:
  c0 72 0000 0000 2 2 3000

Counts file: one line per request code and direction, by rising code, in this form:
  c5 out 4096       bRequest (hex), in or out, number of transfers
then the board's own account of its time, independent of how fast the emulation runs:
  board-time TOTAL_MS BUSY_MS SPI_MS TRANSFER_MS LATE_MS
in milliseconds with one decimal: BUSY the flash's busy times (--flash-timing), SPI the
sector data over the flash's SPI bus (1.1 ms per 4 KiB), TRANSFER 0.15 ms per control
transfer, LATE how late the status requests found each busy time over (from its end to
the request that saw the flash ready); TOTAL is the sum of the four.

Flash timing: with --flash-timing typical the flash status answers busy for 150 ms after
an erase (max: 2000 ms) and for 0.4 ms per 256 bytes after a write (max: 3 ms), in real
time from the request; varied draws each busy period (an erase, or one 256-byte page of a
write) between the typical one and twice it, and one in 16 between the typical one and the
maximum, the same in every run; none (the default) answers ready at once. --busy adds
its own busy answers in either case.

RAM file: first line "start XXXXXXXX" with the entry address of the start request,
or "start -" when none came; then the written RAM, one line per run of at most 32
contiguous bytes: "AAAAAAAA" address, one blank, the bytes in hex, by rising address.

The bus as the kernel shows it: each bus B has a root hub, usbB, device 1 (class 9, Linux
Foundation 1d6b:0002 on the USB 2 bus, 1d6b:0003 on the SuperSpeed bus; 8 ports), below a
virtual host controller (platform device vhci_hcd.N for buses 2N+1 and 2N+2); hubs on the
way have 15 ports (05e3:0610 on the USB 2 bus, 05e3:0626 on the SuperSpeed bus); port
folders below each hub's interface (usb1-port1, 1-1-port3) with connect_type and peer; then
the devices, numbered per bus from 2 in the order they are plugged in. Every device has
the sysfs attributes the kernel gives it (idVendor, idProduct, bcdDevice, bDeviceClass,
bMaxPacketSize0, bNumInterfaces, bmAttributes, bMaxPower, configuration, manufacturer,
product, serial, speed, version, busnum, devnum, devpath, maxchild, descriptors...), a
port link to its hub's port folder, and an interface folder (1-1.2:1.0, 1-0:1.0 for a
root hub) with bInterfaceClass and the others; hubs' interfaces have the hub driver. Strings: CYBOOT "Cypress" "WestBridge" "0000000004BE" as the controller's
ROM boot loader; CYFLASH "Cypress" "FX3 SPI Flash Programmer"; the cameras "Lumora"
"NAME camera" "0001"; --manufacturer, --product, --serial change them.

Device nodes as usbfs gives them: each has the device number of its sysfs dev attribute
(189:N, udevadm info -n NODE finds it); read() gives the device descriptor and the
configuration descriptor from the file offset on; USBDEVFS_CONNECTINFO, GET_SPEED, CONTROL,
and the kernel driver requests (GETDRIVER, the IOCTL wrapper's DISCONNECT and CONNECT,
DISCONNECT_CLAIM) answer as the kernel does: a hub's interface is the hub driver's, a
board's no driver's (none takes it), a claimed one usbfs's for the open file that claimed
it. sysfs also shows each device's driver link (usb) and endpoint folders: the device's
ep_00, and the interface's ep_XX for the endpoints it has.

Standard requests, as USB 2.0 chapter 9 says, on boards, hubs and root hubs: GET_STATUS,
CLEAR_FEATURE, SET_FEATURE (device remote wake-up, endpoint halt), GET_DESCRIPTOR (device,
configuration, string with the language table 0409, BOS), GET_CONFIGURATION,
SET_CONFIGURATION (0 or 1), GET_INTERFACE, SET_INTERFACE (interface 0, setting 0);
anything else stalls. Claiming interface 0 works, any other fails (ENOENT). The kernel's
own requests for libusb_set_configuration, libusb_set_interface_alt_setting and
libusb_clear_halt go to the board too. Hubs answer the hub class's descriptor and hub and
port status (which ports have a device, at which speed). A board's standard requests are
in its transcript like the vendor ones, faults apply to them alike.

Flash images are loaded from offset 0 before the run; the saved flash images are the
whole 16 MiB, the saved EEPROM the whole 128 KiB.)";

// Accepts the text only when all of it is one number in the given base that fits a long; otherwise
// the result is nullopt. With base 16 the prefix is optional: "0x5e" and "5e" both give 94.
// Narrower limits, such as a byte or 16 bits, are for the caller to check.
std::optional<long> parse_integer(const std::string& text, int base) {
  std::string_view digits = text;
  // std::from_chars does not know the 0x prefix, so it has to go first. A bare "0x" keeps it: the
  // conversion then reads the 0, stops at the x, and the end check below turns the text down.
  if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Conversion stops without an error at the first character that is no digit, so "12a" in base 10
  // would pass as 12 without the comparison of end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Options that concern the run, not one board.
const char* const kRunOptions[] = {"help", "port", "add-board", "add-unopenable", "operator"};

// Options of the operator's section alone (after --operator).
const char* const kOperatorOptions[] = {"operator-boards", "handling",     "settle",
                                        "restart-after",   "stagger",      "operator-dir",
                                        "operator-done-signal", "ram-image", "operator-rounds"};

// Board options that make no sense for the operator's boards, which are many and come and go
// on the operator's own schedule.
const char* const kNotForOperatorBoards[] = {"fw-flash-out", "fpga-flash-out", "eeprom-out",  "ram-out",
                                             "transcript",   "counts",         "unopenable",  "node-user",
                                             "leave-after-start", "plug-in-after", "back-after"};

// Builds the one table that both the parser and the help text use. The three groups only shape the
// help: the parser takes any option in any place, and read_boards and read_operator decide
// afterwards which section may have it. Options with a default, the switches among them, have an
// entry in every section's map, so whether one was really given has to be asked through
// defaulted().
po::options_description option_table() {
  po::options_description options(110);
  po::options_description run("Options", 110);
  // clang-format off
  run.add_options()
    ("help", "show this text")
    ("port", po::value<std::string>()->value_name("PATH"), "plug in a board at physical port PATH (see Ports above); the board options after it are its own (repeatable)")
    ("add-board", po::value<std::vector<std::string>>()->composing()->value_name("NAME[:SPEED]"), "plug in another board on a host controller of its own (repeatable)")
    ("add-unopenable", po::value<std::vector<std::string>>()->composing()->value_name("NAME[:SPEED]"), "list a device that cannot be opened, on a host controller of its own (repeatable)")
    ("operator", po::value<std::string>()->value_name("PORTS"), "the scripted operator plugs boards into these ports (comma-separated port paths); the board options and operator options after it are its boards' and its own (see above)");
  po::options_description serving("Operator options (after --operator)", 110);
  serving.add_options()
    ("operator-boards", po::value<int>()->default_value(1)->value_name("N"), "boards plugged in at each port, one after the other")
    ("handling", po::value<int>()->default_value(1000)->value_name("MS"), "how long each action of the operator takes to come: taking out, plugging in again, plugging in the next")
    ("settle", po::value<int>()->default_value(300)->value_name("MS"), "a board with no control transfer for MS ms since its last one is done with its step")
    ("restart-after", po::value<int>()->default_value(500)->value_name("MS"), "from the boot loader's start request to the started image on the bus")
    ("stagger", po::value<int>()->default_value(0)->value_name("MS"), "the first board at the nth port of the list (from 0) comes n times MS ms after the start")
    ("ram-image", po::value<std::string>()->default_value("CYFLASH")->value_name("NAME"), "what the image runs that the boot loader starts")
    ("operator-rounds", po::bool_switch(), "act on every port's board together, --handling MS after the slowest is done with its step")
    ("operator-dir", po::value<std::string>()->value_name("DIR"), "write events.txt, counts.txt and a summary per board there (see above)")
    ("operator-done-signal", po::value<int>()->default_value(15)->value_name("N"), "sent to COMMAND once every port's last board is out; 0: none");
  // These defaults apply to each section anew. A board after --port takes nothing over from the
  // options before it: one without --speed runs at 5000 even when the board before it was given
  // 480.
  po::options_description board("Board options", 110);
  board.add_options()
    ("board", po::value<std::string>()->default_value("HOLM"), "CYBOOT, CYFLASH, GALEN, HOLM or ORVANE (before the first --port, also none)")
    ("speed", po::value<std::string>()->default_value("5000"), "sysfs speed text in Mbit/s: 1.5, 12, 480, 5000, 10000 (other text: unknown)")
    ("unopenable", po::bool_switch(), "listed, but cannot be opened (libusb: LIBUSB_ERROR_NO_DEVICE), as without access rights")
    ("node-user", po::value<std::string>()->value_name("UID"), "its device node is user UID's, mode 0660, as the udev rule leaves it for the user at the seat: other users but root may list the board but not open it (libusb: LIBUSB_ERROR_ACCESS); needs root")
    ("system-id", po::value<std::string>()->default_value("0x30"), "answer to the system identifier request, hex")
    ("eeprom-address", po::value<std::string>()->default_value("0x5e"), "7-bit I2C address of the EEPROM, hex")
    ("eeprom-error", po::value<std::string>()->default_value("0x05"), "I2C driver status after a request to another I2C address, hex")
    ("eeprom-status-after-write", po::value<std::string>(), "force this I2C driver status after each good EEPROM write, hex")
    ("busy", po::value<int>()->default_value(0), "flash status answers busy N times after each erase or write")
    ("flash-timing", po::value<std::string>()->default_value("none"), "none, typical, max or varied: how long the flash stays busy after each erase or write (see above)")
    ("fw-flash-in", po::value<std::string>(), "load the controller-firmware flash from FILE")
    ("fw-flash-out", po::value<std::string>(), "save the controller-firmware flash (16 MiB) to FILE")
    ("fpga-flash-in", po::value<std::string>(), "load the FPGA flash from FILE")
    ("fpga-flash-out", po::value<std::string>(), "save the FPGA flash (16 MiB) to FILE")
    ("eeprom-in", po::value<std::string>(), "load the EEPROM from FILE")
    ("eeprom-out", po::value<std::string>(), "save the EEPROM (128 KiB) to FILE")
    ("ram-out", po::value<std::string>(), "save the boot loader RAM and start address to FILE (text, see above)")
    ("transcript", po::value<std::string>(), "write the transcript of control transfers to FILE")
    ("counts", po::value<std::string>(), "write how many transfers each request had to FILE (see above)")
    ("manufacturer", po::value<std::string>()->value_name("TEXT"), "manufacturer string instead of the board's own (empty: none)")
    ("product", po::value<std::string>()->value_name("TEXT"), "product string instead of the board's own (empty: none)")
    ("serial", po::value<std::string>()->value_name("TEXT"), "serial number string instead of the board's own (empty: none)")
    ("leave-after-start", po::bool_switch(), "the board leaves the bus after the boot loader's start request (its \"remove\" uevent)")
    ("plug-in-after", po::value<int>()->value_name("MS"), "with --port: plugged in MS ms after COMMAND starts (its \"add\" uevent)")
    ("back-after", po::value<int>()->value_name("MS"), "with --port: comes back at the port of the board before it there, MS ms after that one left with --leave-after-start")
    ("fault", po::value<std::vector<std::string>>()->composing(), "inject a fault, RULE as above (repeatable)")
    ("gone-after", po::value<int>(), "the board is gone after N transfers");
  // clang-format on
  options.add(run).add(serving).add(board);
  return options;
}

// An absent option and one given with empty text both come out as "". Where the two differ in
// meaning, as for the manufacturer string, the caller asks count() first.
std::string text_of(const po::variables_map& values, const char* name) {
  return values.count(name) ? values[name].as<std::string>() : std::string();
}

// Composing options collect their values in command-line order within a section; an absent one
// gives an empty list, so callers can loop without a check.
std::vector<std::string> list_of(const po::variables_map& values, const char* name) {
  return values.count(name) ? values[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

// Reads NAME[:SPEED]. "GALEN:480" gives the name GALEN and the speed 480, "GALEN" keeps the speed
// a new BoardSetup has, and "GALEN:" is turned down for its empty speed, as is a name that
// find_identity does not know. The port stays unset, which puts the device on a controller of its
// own.
std::optional<BoardSetup> parse_device(const std::string& text, bool unopenable) {
  const size_t colon = text.find(':');
  BoardSetup device;
  // Without a colon the length is npos, and substr then takes the whole text.
  device.board.name = text.substr(0, colon);
  if (colon != std::string::npos) device.board.speed = text.substr(colon + 1);
  device.unopenable = unopenable;
  if (!find_identity(device.board.name) || device.board.speed.empty()) return std::nullopt;
  return device;
}

// Reads the options that need checking beyond their type; returns an error text or "".
std::string read_board(const po::variables_map& values, BoardSetup& setup) {
  // Fields are written as each check passes, so after an error the setup is partly filled. That
  // does no harm because an error here ends the whole parse and parse_runner_options returns no
  // options.
  BoardConfig& board = setup.board;
  board.name = text_of(values, "board");
  // The word "none" is no board of its own: read_boards handles it for the first section and skips
  // this function then.
  if (!find_identity(board.name)) return "unknown board '" + board.name + "'";
  board.speed = text_of(values, "speed");
  // The default is text as well and takes the same path as a given value: "0x30" becomes 48 here.
  // Reading it as text is what makes hex possible, as the integer options of the table are read as
  // decimal.
  auto system_id = parse_integer(text_of(values, "system-id"), 16);
  if (!system_id || *system_id > 0xFFFF) return "--system-id needs a 16-bit hex value";
  board.system_id = static_cast<uint16_t>(*system_id);
  auto eeprom_address = parse_integer(text_of(values, "eeprom-address"), 16);
  if (!eeprom_address || *eeprom_address > 0x7F) return "--eeprom-address needs a 7-bit hex value";
  board.eeprom_address = static_cast<uint8_t>(*eeprom_address);
  auto eeprom_error = parse_integer(text_of(values, "eeprom-error"), 16);
  if (!eeprom_error || *eeprom_error > 0xFF) return "--eeprom-error needs a byte in hex";
  board.eeprom_missing_device_status = static_cast<uint8_t>(*eeprom_error);
  // This option has no default, so without it the field keeps the value it had in the new setup
  // and no status is forced.
  if (values.count("eeprom-status-after-write")) {
    auto status = parse_integer(text_of(values, "eeprom-status-after-write"), 16);
    if (!status || *status > 0xFF) return "--eeprom-status-after-write needs a byte in hex";
    board.eeprom_status_after_write = static_cast<uint8_t>(*status);
  }
  // Text that is no integer never gets here: po::store has already thrown on it inside
  // board_sections. Only the sign is left to check.
  board.busy_polls = values["busy"].as<int>();
  if (board.busy_polls < 0) return "--busy needs a count of 0 or more";
  auto timing = parse_flash_timing(text_of(values, "flash-timing"));
  if (!timing) return "--flash-timing needs none, typical, max or varied";
  board.flash_timing = *timing;
  board.leave_after_start = values["leave-after-start"].as<bool>();
  // Presence counts here, not content: an empty text is a valid value that takes the string away
  // from the board, while an absent option leaves the board's own string in place.
  if (values.count("manufacturer")) board.manufacturer = text_of(values, "manufacturer");
  if (values.count("product")) board.product = text_of(values, "product");
  if (values.count("serial")) board.serial = text_of(values, "serial");
  setup.unopenable = values["unopenable"].as<bool>();
  if (values.count("node-user")) {
    auto user = parse_integer(text_of(values, "node-user"), 10);
    // The highest uid_t value is excluded because chown reads it as "leave the owner unchanged".
    // With a 32-bit uid_t, 4294967294 is the last ID accepted.
    if (!user || *user < 0 || *user >= static_cast<long>(static_cast<uid_t>(-1))) return "--node-user needs a user ID";
    setup.node_user = static_cast<uid_t>(*user);
  }
  return {};
}

// Reads what happens to the board during the run: its fault rules, when it arrives, and after how
// many transfers it is gone. Whether the arrival options fit the port and the board before it is
// not known from one section alone, so check_arrival judges that later.
std::string read_faults(const po::variables_map& values, BoardSetup& setup) {
  for (const std::string& text : list_of(values, "fault")) {
    std::string error;
    // parse_fault_rule gives its reason through error, which is put behind the rule's own text so
    // that the user can tell which of several --fault options is meant. Rules are kept in the
    // order given.
    auto rule = parse_fault_rule(text, error);
    if (!rule) return "--fault " + text + ": " + error;
    setup.faults.push_back(*rule);
  }
  for (const char* name : {"plug-in-after", "back-after"}) {
    // Neither option has a default, so the entry is missing unless the user gave it, and as<int>()
    // on a missing entry would throw.
    if (!values.count(name)) continue;
    const int after = values[name].as<int>();
    if (after < 0) return std::string("--") + name + " needs a count of 0 or more";
    (std::string_view(name) == "back-after" ? setup.back_after : setup.plug_in_after) = after;
  }
  if (values.count("gone-after")) {
    // An optional value, so that 0 transfers, which is allowed, stays different from no limit at
    // all.
    setup.gone_after = values["gone-after"].as<int>();
    if (*setup.gone_after < 0) return "--gone-after needs a count of 0 or more";
  }
  return {};
}

// Appends to the list, since read_boards calls this for every section with the same one. Within a
// section all --add-board devices come before the --add-unopenable ones, whatever their order on
// the command line: "--add-unopenable GALEN --add-board HOLM" gives HOLM, then GALEN.
std::string read_extra_devices(const po::variables_map& values, std::vector<BoardSetup>& devices) {
  for (const char* name : {"add-board", "add-unopenable"}) {
    for (const std::string& text : list_of(values, name)) {
      auto device = parse_device(text, std::string_view(name) == "add-unopenable");
      if (!device) return std::string("--") + name + " " + text + ": expected NAME[:SPEED] with a known board name";
      devices.push_back(*device);
    }
  }
  return {};
}

// Only takes over the names; no file is opened here, so there is no error to return. An empty name
// stands for an option that was not given.
void read_files(const po::variables_map& values, BoardSetup& setup) {
  setup.fw_flash_in = text_of(values, "fw-flash-in");
  setup.fw_flash_out = text_of(values, "fw-flash-out");
  setup.fpga_flash_in = text_of(values, "fpga-flash-in");
  setup.fpga_flash_out = text_of(values, "fpga-flash-out");
  setup.eeprom_in = text_of(values, "eeprom-in");
  setup.eeprom_out = text_of(values, "eeprom-out");
  setup.ram_out = text_of(values, "ram-out");
  setup.transcript = text_of(values, "transcript");
  setup.counts = text_of(values, "counts");
}

// Whether any board option was given, as opposed to left at its default.
bool has_board_option(const po::variables_map& values) {
  // The map also holds every option that has a default, so an entry alone proves nothing and
  // defaulted() has to decide. Options of the run do not count: with "--add-board GALEN --port
  // 2-1.1" the first section has one option but describes no board of its own.
  for (const auto& [name, value] : values) {
    const bool run_option = std::find(std::begin(kRunOptions), std::end(kRunOptions), name) != std::end(kRunOptions);
    if (!run_option && !value.defaulted()) return true;
  }
  return false;
}

// Fills one board from its section, in steps that end at the first error. The port remains empty
// for a section that does not begin with --port, and check_ports takes an empty port as a board on
// a controller of its own.
std::string read_setup(const po::variables_map& values, BoardSetup& setup) {
  std::string error = read_board(values, setup);
  if (error.empty()) error = read_faults(values, setup);
  if (error.empty()) read_files(values, setup);
  if (values.count("port")) setup.port = values["port"].as<std::string>();
  return error;
}

// A board that comes later needs its port; one that comes back, a board there that leaves.
std::string check_arrival(const BoardSetup& setup, const BoardSetup* before_at_port) {
  // Both options depend on a known port: without one there is no place to come back to, and the
  // help offers a delayed plug-in only with --port. When both are given, the message names
  // --back-after.
  if (setup.port.empty() && (setup.plug_in_after || setup.back_after)) {
    return std::string("--") + (setup.back_after ? "back-after" : "plug-in-after") + " needs --port";
  }
  if (setup.plug_in_after && setup.back_after) return "--plug-in-after and --back-after: one of them";
  // before_at_port is the board that was last put at this port, or null when the port has had
  // none. It must be one that leaves, or the port would still be taken when this board comes back.
  if (setup.back_after && (!before_at_port || !before_at_port->board.leave_after_start)) {
    return "--back-after at " + setup.port + ": no board there before it with --leave-after-start";
  }
  return {};
}

// Each port must be a port path, at most one board on it at a time (one that comes back
// follows the one that left), no board where a hub must be.
std::string check_ports(const std::vector<BoardSetup>& boards) {
  // The two vectors run in parallel: at_port[i] is the latest board at the path taken[i]. The
  // pointers lead into boards, which does not change during the check.
  std::vector<usb::PortPath> taken;
  std::vector<const BoardSetup*> at_port;
  for (const BoardSetup& setup : boards) {
    if (setup.port.empty()) {
      // A board without a port cannot collide with another, so only its arrival options are
      // checked; passing null is enough, as the missing port already rules out --back-after.
      std::string error = check_arrival(setup, nullptr);
      if (!error.empty()) return error;
      continue;
    }
    const auto path = usb::parse_port_path(setup.port);
    if (!path) return "--port " + setup.port + ": expected a port path, bus-port.port... (e.g. 1-1.2)";
    // The search runs backwards, so the iterator has to be turned into an index for at_port. With
    // three paths taken and a match on the first, taken.rend() - before is 1, and the index is 0.
    const auto before = std::find(taken.rbegin(), taken.rend(), *path);
    std::string error = check_arrival(setup, before == taken.rend() ? nullptr : at_port[taken.rend() - before - 1]);
    if (!error.empty()) return error;
    if (setup.back_after) {
      // The returning board replaces the one that left, so a further --back-after at this port is
      // checked against this board and needs its --leave-after-start. The path is in taken already
      // and has passed the checks below, so nothing is added.
      at_port[taken.rend() - before - 1] = &setup;
      continue;
    }
    for (const usb::PortPath& other : taken) {
      // Reached by a second board at the same path that does not come back after the first; both
      // would be there at once.
      if (other == *path) return "--port " + setup.port + " twice: one board per port";
      // Both arguments are named objects, so the references that minmax returns stay valid.
      // Sorting by depth lets one test cover both orders, the hub position given first or last on
      // the command line.
      const auto& [shorter, longer] =
          std::minmax(*path, other, [](const auto& a, const auto& b) { return a.ports.size() < b.ports.size(); });
      // A path that begins another one is a hub on the way to it. On one bus, 2-1 has the ports
      // {1} and 2-1.3 has {1, 3}, so 2-1 cannot be a board; 2-1 and 2-10 do not clash, as whole
      // port numbers are compared. This form of std::equal reads as many elements from the second
      // range as the first one has, so the shorter path has to come first.
      if (shorter.bus == longer.bus && std::equal(shorter.ports.begin(), shorter.ports.end(), longer.ports.begin())) {
        return "--port " + usb::format_port_path(longer) + ": " + usb::format_port_path(shorter) +
               " has a board, not a hub";
      }
    }
    // Added only after the comparison with all earlier paths; before it, the path would match
    // itself and be reported as given twice.
    taken.push_back(*path);
    at_port.push_back(&setup);
  }
  return {};
}

// Cuts the options at each --port: the first part is the board on a bus of its own.
std::vector<po::variables_map> board_sections(const po::parsed_options& parsed) {
  // Each section needs a map of its own, because po::store throws when a single-value option
  // occurs twice in what it stores, and keeps the first value when a later call brings another.
  // "--speed 480 --port 2-1.1 --board GALEN --port 2-1.2" gives three sections: the speed alone,
  // the first port with its board, and the second port with defaults for everything else.
  std::vector<po::parsed_options> sections;
  // This section exists even when the command line begins with --port or has no options, so index
  // 0 is always the part before the first --port or --operator.
  sections.emplace_back(parsed.description);
  for (const po::option& option : parsed.options) {
    // The option that opens a section is also stored in it, which is how read_setup and
    // read_operator find their ports.
    if (option.string_key == "port" || option.string_key == "operator") sections.emplace_back(parsed.description);
    sections.back().options.push_back(option);
  }
  std::vector<po::variables_map> values(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    // Converts the texts to the types in the table and fills in the defaults. A value that does
    // not convert throws a po::error, which parse_runner_options catches around this call.
    po::store(sections[i], values[i]);
    po::notify(values[i]);
  }
  return values;
}

// Tells an option the user typed from one that is in the map only through its default. count()
// alone would report every switch as present.
bool given(const po::variables_map& values, const char* name) {
  return values.count(name) && !values[name].defaulted();
}

// Cuts the text at commas and turns the whole list down when one part is no port path. The paths
// stay text here; they are parsed again in check_ports, which also finds a port listed twice.
std::optional<std::vector<std::string>> port_list(const std::string& text) {
  std::vector<std::string> ports;
  size_t at = 0;
  // With <= the part after a trailing comma is looked at too, as an empty text, instead of being
  // dropped. For "2-1.1,2-1.2" the parts start at 0 and 6; the second ends at 11, the size, so at
  // becomes 12 and the loop is over.
  while (at <= text.size()) {
    // find gives npos after the last comma; min makes that the end of the text and keeps comma + 1
    // from wrapping round to 0.
    const size_t comma = std::min(text.find(',', at), text.size());
    ports.push_back(text.substr(at, comma - at));
    if (!usb::parse_port_path(ports.back())) return std::nullopt;
    at = comma + 1;
  }
  return ports;
}

// The option must have a default in option_table: as<int>() throws on a missing entry, and this
// runs outside the try block of parse_runner_options. On an error the target keeps its value.
std::string read_milliseconds(const po::variables_map& values, const char* name, std::chrono::milliseconds& into) {
  const int count = values[name].as<int>();
  if (count < 0) return std::string("--") + name + " needs a count of 0 or more";
  into = std::chrono::milliseconds(count);
  return {};
}

// Reads the operator's section: the board options become one setup that describes all of the
// operator's boards, and the ports and times go into the plan. The options that are not for these
// boards are turned down first, before their values are read.
std::string read_operator(const po::variables_map& values, OperatorSetup& setup) {
  for (const char* name : kNotForOperatorBoards) {
    // given() is needed because switches such as unopenable have an entry in every section through
    // their default, and a plain count would reject every operator.
    if (given(values, name)) return std::string("--") + name + " is not for the operator's boards";
  }
  std::string error = read_setup(values, setup.boards);
  if (!error.empty()) return error;
  BoardConfig& board = setup.boards.board;
  // The two names left out are known boards and have passed read_setup, but these boards are
  // described by the camera they become once their flash holds a boot image.
  if (board.name == "CYBOOT" || board.name == "CYFLASH") return "--operator: --board needs a camera (GALEN, HOLM or ORVANE)";
  // The camera's name is kept as what the flash image runs, next to what the RAM image runs, as a
  // board changes between the two during its step and power cycle.
  board.flash_identity = board.name;
  board.ram_image_identity = text_of(values, "ram-image");
  if (!find_identity(board.ram_image_identity)) return "unknown --ram-image '" + board.ram_image_identity + "'";
  const auto ports = port_list(text_of(values, "operator"));
  if (!ports) return "--operator " + text_of(values, "operator") + ": expected port paths, comma-separated (e.g. 2-1.1,2-1.2)";
  OperatorPlan& plan = setup.plan;
  plan.ports = *ports;
  plan.boards_per_port = values["operator-boards"].as<int>();
  if (plan.boards_per_port < 0) return "--operator-boards needs a count of 0 or more";
  // Pairs each option name with the field it fills, so that one loop does the range check for all
  // four. When several are negative, the first in this order is the one reported.
  for (const auto& [name, into] : {std::pair{"handling", &plan.handling}, std::pair{"settle", &plan.settle},
                                   std::pair{"restart-after", &plan.restart}, std::pair{"stagger", &plan.stagger}}) {
    error = read_milliseconds(values, name, *into);
    if (!error.empty()) return error;
  }
  plan.rounds = values["operator-rounds"].as<bool>();
  setup.folder = text_of(values, "operator-dir");
  setup.done_signal = values["operator-done-signal"].as<int>();
  // 0 stands for no signal, and Linux signal numbers end at 64.
  if (setup.done_signal < 0 || setup.done_signal >= 65) return "--operator-done-signal needs a signal number, or 0";
  return {};
}

// The operator's ports, as boards of their own: none may be where another board or a hub is.
std::string check_operator_ports(const RunnerOptions& options) {
  if (!options.operator_setup) return {};
  // A copy, because the entries added for the operator's ports serve only this check and must not
  // turn up as boards in the options.
  std::vector<BoardSetup> boards = options.boards;
  // Each entry has a port and otherwise what a new BoardSetup holds, so no arrival options. A port
  // that is listed twice, or that --port uses as well, is thus reported as used twice.
  for (const std::string& port : options.operator_setup->plan.ports) boards.emplace_back().port = port;
  return check_ports(boards);
}

// Sorts the sections into boards and the operator. options.boards ends up with the --port boards
// in command-line order, then the board of the first section, then the --add-board and
// --add-unopenable devices of all sections.
std::string read_boards(const std::vector<po::variables_map>& sections, RunnerOptions& options) {
  // Boards without a port are gathered apart, so that they can go behind all boards with one,
  // though the first of them is read before any --port section.
  std::vector<BoardSetup> own_buses;
  for (size_t i = 0; i < sections.size(); ++i) {
    const po::variables_map& values = sections[i];
    // Done for every section and ahead of the branches that skip the rest of the loop, since these
    // options may stand after --port or --operator too and would otherwise be lost there.
    std::string error = read_extra_devices(values, own_buses);
    if (!error.empty()) return error;
    if (values.count("operator")) {
      if (options.operator_setup) return "--operator once: it takes a list of ports";
      // The setup is created in place and then filled, and its presence is what makes a second
      // --operator an error.
      error = read_operator(values, options.operator_setup.emplace());
      if (!error.empty()) return error;
      continue;
    }
    for (const char* name : kOperatorOptions) {
      // Only sections other than the operator's get here. The parser accepts these options
      // anywhere, so without this check one placed before --operator or after a later --port would
      // have no effect and no message.
      if (given(values, name)) return std::string("--") + name + " needs --operator before it";
    }
    const bool first = i == 0;
    // The first section's board is left out when other sections follow and it has no board option,
    // or when it says "none". With no options at all there is just one section, so the default
    // board is plugged in; "--port 2-1.1" alone makes two sections, the first empty, and gives
    // only the board at that port.
    if (first && ((sections.size() > 1 && !has_board_option(values)) || text_of(values, "board") == "none")) continue;
    BoardSetup setup;
    error = read_setup(values, setup);
    if (!error.empty()) return error;
    if (first) {
      // Goes to the front because own_buses may already hold devices that --add-board in this same
      // section put there.
      own_buses.insert(own_buses.begin(), setup);
    } else {
      options.boards.push_back(setup);
    }
  }
  options.boards.insert(options.boards.end(), own_buses.begin(), own_buses.end());
  // The boards are checked by themselves first. The second check goes over them again with the
  // operator's ports added, so an error it finds involves one of those ports.
  const std::string error = check_ports(options.boards);
  return error.empty() ? check_operator_ports(options) : error;
}

}  // namespace

// The option lines come from the table that the parser uses, so a new option shows up in the help
// without further work; the text above them does not follow by itself.
std::string runner_help() {
  std::ostringstream text;
  text << kUsage << "\n" << kDescription << "\n" << option_table();
  return text.str();
}

// Returns the options, or nullopt with the reason in error. A request for help is a success with
// only help and the command filled in, so a caller has to look at help before it uses the boards.
std::optional<RunnerOptions> parse_runner_options(int argc, const char* const* argv, std::string& error) {
  RunnerOptions options;
  // Starts behind the program name. Without a "--" split ends at argc, the command stays empty,
  // and the check near the end reports it.
  int split = 1;
  while (split < argc && std::string_view(argv[split]) != "--") ++split;
  // Everything after the first "--" is the command's, including a further "--" and words that look
  // like the runner's own options.
  for (int i = split + 1; i < argc; ++i) options.command.emplace_back(argv[i]);

  // A named object, because the parsed options keep a pointer to the table, which board_sections
  // needs for every section it makes and stores.
  const po::options_description table = option_table();
  std::vector<po::variables_map> sections;
  try {
    // Passing split as the count hides the "--" and the command from the parser. Both the parsing
    // and the conversion of values throw, so both stand in the try block.
    sections = board_sections(po::command_line_parser(split, argv).options(table).run());
  } catch (const po::error& failure) {
    error = failure.what();
    return std::nullopt;
  }
  for (const po::variables_map& values : sections) {
    // Checked in all sections before any value is read, so --help works anywhere before the "--",
    // without a command, and next to a board name or port that would be turned down later.
    if (values.count("help")) {
      options.help = true;
      return options;
    }
  }
  error = read_boards(sections, options);
  // A mistake in the options is reported ahead of a missing command, so the user sees one message
  // at a time.
  if (error.empty() && options.command.empty()) error = "no command given after --";
  if (!error.empty()) return std::nullopt;
  return options;
}

}  // namespace virtual_board
