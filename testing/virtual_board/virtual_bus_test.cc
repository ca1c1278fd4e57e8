// The emulated board as libusb sees it: enumeration, speed, control transfers and the
// failures the board can be made to show.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "testing/virtual_board/boot_image.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace virtual_board {
namespace {

// Drives an emulated board through the real libusb API and then checks the same traffic from the
// board's side, in its transcript, flash, RAM and start address. Tests on the single-board fixture
// set config() first, because the first handle() or board() call starts the board and fixes its
// name and speed. Discovery tests fill a bare bus themselves, call libusb_init after that, and
// compare port paths, device addresses and identifiers with what the bus should show. Boards that
// come and go during a test are judged both by libusb's device list and by what an already open
// handle returns.
constexpr uint8_t kIn = 0xC0;
// Bit 7 of a USB request type is the direction and 0x40 marks a vendor request to the device, so
// 0xC0 (0x80 | 0x40) reads from the board and 0x40 writes to it.
constexpr uint8_t kOut = 0x40;

// Returns libusb's own result: the number of bytes read, or a negative error code. The zero
// timeout means no limit, so a board that never answers would block here; a test that expects
// silence has to send the request itself with a limit.
int read_system_id(libusb_device_handle* handle, std::vector<uint8_t>& id) {
  // Gives the transfer two bytes to write into and clears what an earlier read left, so a failed
  // read cannot pass for an old answer.
  id.assign(2, 0);
  return libusb_control_transfer(handle, kIn, 0x72, 0, 0, id.data(), 2, 0);
}

using BoardOverLibusb = VirtualBoardTest;

// The identifier travels low byte first: 0x1234 arrives as 34 12. The transcript line holds
// request type, request, value, index, requested length, result and data, in that order. Its
// single entry also shows that opening the board sent it no control transfer.
TEST_F(BoardOverLibusb, AnswersSystemIdAndRecordsIt) {
  config().system_id = 0x1234;
  std::vector<uint8_t> id;
  ASSERT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x34, 0x12}));
  ASSERT_EQ(board().transcript().size(), 1u);
  EXPECT_EQ(format_transcript(board().transcript()), "c0 72 0000 0000 2 2 3412\n");
}

// The sector holds 0 to 255, so each byte differs from its neighbours and a shifted or repeated
// block would not compare equal.
TEST_F(BoardOverLibusb, FlashSectorRoundTripsThroughUsb) {
  std::vector<uint8_t> sector(256);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xC4, 1, 0, nullptr, 0, 0), 0);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xC2, 0, 3, sector.data(), 256, 0), 256);
  std::vector<uint8_t> back(256, 0);
  ASSERT_EQ(libusb_control_transfer(handle(), kIn, 0xC3, 0, 3, back.data(), 256, 0), 256);
  EXPECT_EQ(back, sector);
  // Looks into the model directly, because a write and a read that agreed on a wrong place would
  // still round-trip. Index 3 counts sectors of 256 bytes, so the data must lie at byte 3 * 256 =
  // 768.
  EXPECT_EQ(board().flash(FlashId::firmware).read(3 * 256, 256), sector);
}

// One failure has two forms: the caller gets libusb's LIBUSB_ERROR_PIPE, while the transcript
// keeps the kernel's negative errno, -EPIPE.
TEST_F(BoardOverLibusb, UnknownRequestStalls) {
  uint8_t byte = 0;
  EXPECT_EQ(libusb_control_transfer(handle(), kIn, 0x99, 0, 0, &byte, 1, 0), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(board().transcript().back().result, -EPIPE);
}

// One kind of fault and its effect on the caller. `expected` is a negative libusb error or, for a
// short answer, the count of bytes that did arrive.
struct FaultCase {
  const char* name;
  FaultKind kind;
  int expected;  // what libusb_control_transfer returns
};

// Test names show the case, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds a new fixture for each parameter, so each case has its own board and its own
// count of requests.
class InjectedFaults : public VirtualBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFaults, ReachTheCallerAsLibusbErrors) {
  // With nth = 2 the first 0x72 request is answered, the second meets the fault and the third is
  // answered again. The short_length is set whatever the kind, but it matters to the short case,
  // whose expected result is that 1.
  board().add_fault(FaultRule{.request = 0x72, .nth = 2, .kind = GetParam().kind, .short_length = 1});
  std::vector<uint8_t> id;
  std::vector<uint8_t> id_buffer(2);
  EXPECT_EQ(read_system_id(handle(), id), 2);
  // A time limit, so that a board that never answers ends the request.
  EXPECT_EQ(libusb_control_transfer(handle(), kIn, 0x72, 0, 0, id_buffer.data(), 2, 200), GetParam().expected);
  // This holds for the `gone` kind as well: as a rule it costs one transfer, unlike
  // set_gone_after, which keeps the board away.
  EXPECT_EQ(read_system_id(handle(), id), 2) << "the board answers again after a one-off fault";
}

// A short answer is no error to libusb: the transfer completes and returns 1 instead of 2. A
// caller that tests just for negative results would miss it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InjectedFaults,
    ::testing::Values(FaultCase{"stall", FaultKind::stall, LIBUSB_ERROR_PIPE},
                      FaultCase{"io", FaultKind::io_error, LIBUSB_ERROR_IO},
                      FaultCase{"timeout", FaultKind::timeout, LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"gone", FaultKind::gone, LIBUSB_ERROR_NO_DEVICE},
                      FaultCase{"short", FaultKind::short_length, 1}));

// The result is still 2, so the damage shows in the data alone: the identifier 0x0030 is sent as
// 30 00, and the byte at offset 1 arrives as FF instead of 00.
TEST_F(BoardOverLibusb, CorruptReadBackFlipsOneByte) {
  board().add_fault(FaultRule{.request = 0x72, .kind = FaultKind::corrupt, .corrupt_offset = 1});
  config().system_id = 0x0030;
  std::vector<uint8_t> id;
  ASSERT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x30, 0xFF}));
}

// The limit is set before handle() opens the board, so opening must not use up the one transfer
// allowed. The third read shows that the board stays away and does not just miss one request.
TEST_F(BoardOverLibusb, GoneAfterNTransfersStaysGone) {
  board().set_gone_after(1);
  std::vector<uint8_t> id;
  EXPECT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(read_system_id(handle(), id), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(read_system_id(handle(), id), LIBUSB_ERROR_NO_DEVICE);
}

// The 0xA0 request splits a 32-bit address: index carries the upper half and value the lower.
// Index 0x4000 with value 0x0000 loads four bytes at 0x40000000; index 0x4000 with value 0x0030
// and no data gives the start address 0x40000030.
TEST_F(BoardOverLibusb, BootLoaderLeavesTheBusAfterStart) {
  config().name = "CYBOOT";
  config().leave_after_start = true;
  uint8_t code[4] = {1, 2, 3, 4};
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0x0000, 0x4000, code, 4, 5000), 4);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0x0030, 0x4000, nullptr, 0, 5000), 0);
  EXPECT_EQ(board().start_address(), 0x40000030u);
  EXPECT_EQ(board().ram_bytes(0x40000000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // With leave_after_start set, the start request was the last one answered, so a further load
  // finds no device. The model itself can still be inspected, as the two checks above do.
  EXPECT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0, 0x4000, code, 4, 5000), LIBUSB_ERROR_NO_DEVICE);
}

// One standard request with its five setup fields. The expected transcript line is the whole
// check, since it contains both the result and the bytes returned.
struct StandardCase {
  const char* name;
  uint8_t request_type, request;
  uint16_t value, index, length;
  const char* transcript_line;  // as the board saw it, its answer included
};

void PrintTo(const StandardCase& c, std::ostream* out) { *out << c.name; }

class StandardRequests : public VirtualBoardTest, public ::testing::WithParamInterface<StandardCase> {};

// Chapter 9 of USB 2.0 on the boot loader at high speed: one configuration, interface 0
// without endpoints, bus powered, no remote wake-up.
TEST_P(StandardRequests, AreAnsweredAsChapterNineSays) {
  config().name = "CYBOOT";
  config().speed = "480";
  const StandardCase& c = GetParam();
  std::vector<uint8_t> data(c.length);
  // The return value is left unchecked on purpose: several cases are meant to stall, and the
  // transcript line compared below records the result, -32 (EPIPE) for a stall.
  libusb_control_transfer(handle(), c.request_type, c.request, c.value, c.index, data.data(), c.length, 1000);
  // One request must leave one entry. An assertion that stops the test is needed here because the
  // next line reads element 0.
  ASSERT_EQ(board().transcript().size(), 1u);
  EXPECT_EQ(format_transcript_line(board().transcript()[0]), c.transcript_line);
}

// Request types 0x80, 0x81 and 0x82 read from the device, an interface and an endpoint; 0x00, 0x01
// and 0x02 address the same three without reading. For a descriptor, value holds the type in its
// high byte and the index in its low one: 0x0301 is string 1. A length of 255 asks for more than
// there is, so the result is the true size: 18 for the configuration (9 bytes of its own and 9 for
// its interface), 16 for the manufacturer (a 2-byte header and seven 2-byte characters). A "-"
// stands where no data moved.
INSTANTIATE_TEST_SUITE_P(
    UsbTwo, StandardRequests,
    ::testing::Values(
        StandardCase{"DeviceStatus", 0x80, 0x00, 0, 0, 2, "80 00 0000 0000 2 2 0000"},
        StandardCase{"InterfaceStatus", 0x81, 0x00, 0, 0, 2, "81 00 0000 0000 2 2 0000"},
        StandardCase{"EndpointZeroStatus", 0x82, 0x00, 0, 0x80, 2, "82 00 0000 0080 2 2 0000"},
        StandardCase{"NoSuchInterface", 0x81, 0x00, 0, 1, 2, "81 00 0000 0001 2 -32 -"},
        StandardCase{"NoSuchEndpoint", 0x82, 0x00, 0, 0x81, 2, "82 00 0000 0081 2 -32 -"},
        StandardCase{"DeviceDescriptor", 0x80, 0x06, 0x0100, 0, 18,
                     "80 06 0100 0000 18 18 1201100200000040b404f300000101020301"},
        StandardCase{"DeviceDescriptorStart", 0x80, 0x06, 0x0100, 0, 8, "80 06 0100 0000 8 8 1201100200000040"},
        StandardCase{"Configuration", 0x80, 0x06, 0x0200, 0, 255,
                     "80 06 0200 0000 255 18 0902120001010080320904000000ff000000"},
        StandardCase{"NoSecondConfiguration", 0x80, 0x06, 0x0201, 0, 255, "80 06 0201 0000 255 -32 -"},
        StandardCase{"Languages", 0x80, 0x06, 0x0300, 0, 255, "80 06 0300 0000 255 4 04030904"},
        StandardCase{"Manufacturer", 0x80, 0x06, 0x0301, 0x0409, 255,
                     "80 06 0301 0409 255 16 10034300790070007200650073007300"},
        StandardCase{"NoFourthString", 0x80, 0x06, 0x0304, 0x0409, 255, "80 06 0304 0409 255 -32 -"},
        StandardCase{"Bos", 0x80, 0x06, 0x0F00, 0, 255, "80 06 0f00 0000 255 12 050f0c000107100202000000"},
        StandardCase{"NoQualifier", 0x80, 0x06, 0x0600, 0, 10, "80 06 0600 0000 10 -32 -"},
        StandardCase{"GetConfiguration", 0x80, 0x08, 0, 0, 1, "80 08 0000 0000 1 1 01"},
        StandardCase{"SetConfiguration", 0x00, 0x09, 1, 0, 0, "00 09 0001 0000 0 0 -"},
        StandardCase{"NoConfigurationTwo", 0x00, 0x09, 2, 0, 0, "00 09 0002 0000 0 -32 -"},
        StandardCase{"GetInterface", 0x81, 0x0A, 0, 0, 1, "81 0a 0000 0000 1 1 00"},
        StandardCase{"SetInterface", 0x01, 0x0B, 0, 0, 0, "01 0b 0000 0000 0 0 -"},
        StandardCase{"NoAlternateSetting", 0x01, 0x0B, 1, 0, 0, "01 0b 0001 0000 0 -32 -"},
        StandardCase{"ClearEndpointHalt", 0x02, 0x01, 0, 0x00, 0, "02 01 0000 0000 0 0 -"},
        StandardCase{"NoRemoteWakeupToClear", 0x00, 0x01, 1, 0, 0, "00 01 0001 0000 0 -32 -"},
        StandardCase{"SetAddressIsTheHostControllers", 0x00, 0x05, 9, 0, 0, "00 05 0009 0000 0 -32 -"}));

// The order of the calls matters. libusb changes an alternate setting just on an interface this
// handle has claimed, and a configuration cannot be set while an interface is claimed, so the
// release comes before it. Claiming interface 1 fails because the board has interface 0 alone.
TEST_F(BoardOverLibusb, LibusbReadsTheStringsAndClaimsInterfaceZero) {
  config().serial = "HOLM-17";
  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle()), &descriptor), 0);
  unsigned char text[64] = {};
  const auto read = [&](uint8_t index) {
    const int length = libusb_get_string_descriptor_ascii(handle(), index, text, sizeof text);
    // A failed read returns a negative code. Clamping it to 0 gives an empty string that fails the
    // comparison, where a plain cast to size_t would ask for an enormous length.
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(std::max(length, 0)));
  };
  EXPECT_EQ(read(descriptor.iManufacturer), "Lumora");
  EXPECT_EQ(read(descriptor.iProduct), "HOLM camera");
  EXPECT_EQ(read(descriptor.iSerialNumber), "HOLM-17");

  EXPECT_EQ(libusb_claim_interface(handle(), 1), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_EQ(libusb_claim_interface(handle(), 0), 0);
  EXPECT_EQ(libusb_set_interface_alt_setting(handle(), 0, 0), 0);
  EXPECT_EQ(libusb_release_interface(handle(), 0), 0);
  EXPECT_EQ(libusb_set_configuration(handle(), 1), 0);
  // The kernel's own requests for the last two are on the wire too.
  const Transcript& transcript = board().transcript();
  // Stops the test before size() - 2 can wrap around on a shorter transcript. The entries are
  // taken from the end because reading the strings has already put requests in front. The release
  // between the two calls leaves no entry of its own.
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(format_transcript_line(transcript[transcript.size() - 2]), "01 0b 0000 0000 0 0 -");
  EXPECT_EQ(format_transcript_line(transcript.back()), "00 09 0001 0000 0 0 -");
}

// A speed as sysfs writes it, in megabits per second, and the libusb constant it should become.
struct SpeedCase {
  const char* sysfs;
  int libusb_speed;
};

void PrintTo(const SpeedCase& c, std::ostream* out) { *out << c.sysfs; }

class SpeedText : public VirtualBoardTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedText, MapsToLibusbSpeed) {
  // Must come before handle(), which starts the board and so fixes the speed that sysfs shows.
  config().speed = GetParam().sysfs;
  EXPECT_EQ(libusb_get_device_speed(libusb_get_device(handle())), GetParam().libusb_speed);
}

// The text 42 is no USB speed. It must come out as unknown while the device can still be listed
// and opened.
INSTANTIATE_TEST_SUITE_P(Sysfs, SpeedText,
                         ::testing::Values(SpeedCase{"1.5", LIBUSB_SPEED_LOW}, SpeedCase{"12", LIBUSB_SPEED_FULL},
                                           SpeedCase{"480", LIBUSB_SPEED_HIGH}, SpeedCase{"5000", LIBUSB_SPEED_SUPER},
                                           SpeedCase{"10000", LIBUSB_SPEED_SUPER_PLUS},
                                           SpeedCase{"42", LIBUSB_SPEED_UNKNOWN}));

using Discovery = VirtualBusTest;

// Three boards without a port each take a controller of their own with two root hubs: 3 + 3 * 2 =
// 9 devices. The bus is filled before libusb_init, so the first list already holds them.
TEST_F(Discovery, ListsEveryDeviceAndOpensOnlyThoseWithANode) {
  bus().add_board({.name = "CYBOOT", .speed = "480"});
  bus().add_board({.name = "ORVANE"});
  bus().add_unopenable("GALEN");

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device** devices = nullptr;
  EXPECT_EQ(libusb_get_device_list(context, &devices), 9) << "three boards, each on a controller with its two root hubs";
  libusb_free_device_list(devices, 1);

  libusb_device_handle* cyboot = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F3);
  libusb_device_handle* orvane = libusb_open_device_with_vid_pid(context, 0x1409, 0x8E00);
  libusb_device_handle* galen = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F4);
  EXPECT_NE(cyboot, nullptr);
  EXPECT_NE(orvane, nullptr);
  // A null handle alone would not tell an absent device from one that cannot be opened; the count
  // of nine above shows that this one is listed.
  EXPECT_EQ(galen, nullptr);
  // The expectations above let the test go on after a failure, so a handle may be null here.
  if (cyboot) libusb_close(cyboot);
  if (orvane) libusb_close(orvane);
  libusb_exit(context);
}

// The two boards have different product identifiers, so one can be opened by its identifiers. The
// other's empty transcript shows that neither listing the devices nor opening its neighbour sent
// it anything.
TEST_F(Discovery, EachBoardAnswersOnItsOwnHandle) {
  BoardModel& first = bus().add_board({.name = "HOLM", .system_id = 0x30});
  BoardModel& second = bus().add_board({.name = "GALEN", .system_id = 0x23});
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device_handle* galen = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F4);
  ASSERT_NE(galen, nullptr);
  std::vector<uint8_t> id;
  EXPECT_EQ(read_system_id(galen, id), 2);
  EXPECT_EQ(id[0], 0x23);
  EXPECT_TRUE(first.transcript().empty());
  EXPECT_EQ(second.transcript().size(), 1u);
  libusb_close(galen);
  libusb_exit(context);
}

// "1-1.2 04b4:00f5" per device, as libusb sees them: port path from libusb_get_port_numbers.
std::vector<std::string> ports_and_ids(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  std::vector<std::string> seen;
  for (ssize_t i = 0; i < count; ++i) {
    // Seven port numbers are the most that USB's limit on chained hubs allows.
    uint8_t ports[7];
    const int depth = libusb_get_port_numbers(devices[i], ports, sizeof ports);
    std::string text = std::to_string(libusb_get_bus_number(devices[i]));
    // A root hub has no port numbers, so its depth is 0 and it appears as the bus number alone, as
    // in "1 1d6b:0002". The first port follows a dash and deeper ones a dot: bus 4 with ports 2,
    // 4, 7 gives "4-2.4.7".
    for (int level = 0; level < depth; ++level) text += (level == 0 ? "-" : ".") + std::to_string(ports[level]);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(devices[i], &descriptor);
    char ids[16];
    std::snprintf(ids, sizeof ids, " %04x:%04x", descriptor.idVendor, descriptor.idProduct);
    seen.push_back(text + ids);
  }
  libusb_free_device_list(devices, 1);
  // Makes the result independent of the order in which libusb lists devices. A space sorts before
  // "-" and ".", so a hub comes just before what hangs below it.
  std::sort(seen.begin(), seen.end());
  return seen;
}

// The requested ports use odd bus numbers, but a SuperSpeed board enumerates on the even bus of
// the same controller: "3-2.4.7" becomes 4-2.4.7, with hubs at 3-2 and 3-2.4 and their other
// halves at 4-2 and 4-2.4. The last board names no port and takes the first free controller, so it
// must come after the others: buses 1 to 4 are in use, and it lands at 5-1.
TEST_F(Discovery, BoardsSitAtTheirPortPathsBehindTheirHubs) {
  bus().add_board({.name = "HOLM"}, "1-1.1");
  bus().add_board({.name = "HOLM"}, "1-1.2");
  bus().add_unopenable("GALEN", "5000", "1-1.3");
  bus().add_board({.name = "ORVANE"}, "3-2.4.7");
  bus().add_board({.name = "CYBOOT", .speed = "480"});

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(ports_and_ids(context),
            (std::vector<std::string>{"1 1d6b:0002", "1-1 05e3:0610", "2 1d6b:0003", "2-1 05e3:0626", "2-1.1 04b4:00f5",
                                      "2-1.2 04b4:00f5", "2-1.3 04b4:00f4", "3 1d6b:0002", "3-2 05e3:0610",
                                      "3-2.4 05e3:0610", "4 1d6b:0003", "4-2 05e3:0626", "4-2.4 05e3:0626",
                                      "4-2.4.7 1409:8e00", "5 1d6b:0002", "5-1 04b4:00f3", "6 1d6b:0003"}))
      << "SuperSpeed boards on the even bus of their controller, the boot loader at high speed on the odd one, "
         "each hub in two halves";
  libusb_exit(context);
}

// The port folder's `peer` link as a program reads it below /sys, by the port's sysfs name.
std::string peer_of(const VirtualBus& bus, const std::string& port_folder) {
  const std::string link = bus.root_dir() + "/sys/bus/usb/devices/" + port_folder + "/peer";
  char target[512];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink fails with -1 when there is no link. On success it writes no terminating zero, which
  // is why the text is built from the length.
  if (length <= 0) return "none";
  const std::string text(target, static_cast<size_t>(length));
  // access follows the link, so this tells a link that leads nowhere from a good one. Without it a
  // wrong path with the right last part would pass.
  if (access(link.c_str(), F_OK) != 0) return "dangling " + text;
  return text.substr(text.rfind('/') + 1);
}

// Each port name here is for the other side's bus, so speed has to move the device: the high-speed
// board asked for at 2-1.3 appears at 1-1.3, and the SuperSpeed one asked for at 1-2 appears at
// 2-2.
TEST_F(Discovery, EveryPortIsPairedWithItsSideOnTheOtherBus) {
  bus().add_board({.name = "CYBOOT", .speed = "480"}, "2-1.3");
  bus().add_board({.name = "HOLM"}, "1-2");
  // Takes in the last ports too, 8 on a root hub and 15 on an external one. Nothing is plugged in
  // there, so the pairing belongs to the port and does not depend on a device.
  const struct {
    const char* folder;
    const char* peer;
  } cases[] = {
      {"1-0:1.0/usb1-port1", "usb2-port1"}, {"2-0:1.0/usb2-port1", "usb1-port1"},
      {"1-0:1.0/usb1-port8", "usb2-port8"}, {"1-1:1.0/1-1-port3", "2-1-port3"},
      {"2-1:1.0/2-1-port3", "1-1-port3"},   {"2-1:1.0/2-1-port15", "1-1-port15"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_of(bus(), c.folder), c.peer) << c.folder;
  // Each device's port link leads to the port folder of the side it enumerated on.
  char target[512];
  const std::string link = bus().root_dir() + "/sys/bus/usb/devices/1-1.3/port";
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  ASSERT_GT(length, 0);
  // Compares the end of the target alone, so the way up from the device's folder is free to vary;
  // the access check that follows proves that the whole link resolves.
  EXPECT_TRUE(std::string(target, static_cast<size_t>(length)).ends_with("/usb1/1-1/1-1:1.0/1-1-port3"));
  EXPECT_EQ(access(link.c_str(), F_OK), 0);

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(ports_and_ids(context),
            (std::vector<std::string>{"1 1d6b:0002", "1-1 05e3:0610", "1-1.3 04b4:00f3", "2 1d6b:0003",
                                      "2-1 05e3:0626", "2-2 04b4:00f5"}))
      << "the high-speed boot loader below the hub's USB 2 half, the SuperSpeed board on the SuperSpeed bus";
  libusb_exit(context);
}

// Addresses count up per bus. On bus 1 the root hub has 1, the hub at 1-1 has 2 and the loader
// gets 3; bus 2 already has the same two hubs from the first plug, so the new board gets 3 there.
TEST_F(Discovery, ABoardThatComesBackAtAnotherSpeedIsOnTheOtherBusAtTheSamePort) {
  BoardModel& loader = bus().add_board({.name = "CYBOOT", .speed = "480"}, "1-1.2");
  EXPECT_EQ(bus().device_node(loader), "/dev/bus/usb/001/003");
  // Has to come before plug_in: a port still occupied on either bus makes the bus abort the
  // process.
  bus().unplug(loader);
  BoardModel& image = bus().plug_in({.name = "CYFLASH"}, "1-1.2");
  EXPECT_EQ(bus().device_node(image), "/dev/bus/usb/002/003");
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(ports_and_ids(context),
            (std::vector<std::string>{"1 1d6b:0002", "1-1 05e3:0610", "2 1d6b:0003", "2-1 05e3:0626",
                                      "2-1.2 04b4:4720"}));
  libusb_exit(context);
}

// Both boards have the same identifiers, and opening by identifiers would reach just the first
// match. The test therefore walks the device list and opens each match by its list entry.
TEST_F(Discovery, EachOfTwoAlikeBoardsAnswersOnItsOwnNode) {
  BoardModel& first = bus().add_board({.name = "HOLM", .system_id = 0x31}, "1-1.1");
  BoardModel& second = bus().add_board({.name = "HOLM", .system_id = 0x32}, "1-1.2");
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  std::vector<int> ids;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(devices[i], &descriptor);
    libusb_device_handle* handle = nullptr;
    // The identifier is tested first, so hubs are never opened. A board that fails to open is
    // skipped here, and its missing value shows in the final comparison.
    if (descriptor.idProduct != 0x00F5 || libusb_open(devices[i], &handle) != 0) continue;
    std::vector<uint8_t> id;
    EXPECT_EQ(read_system_id(handle, id), 2);
    ids.push_back(id[0]);
    libusb_close(handle);
  }
  libusb_free_device_list(devices, 1);
  libusb_exit(context);
  EXPECT_EQ(first.transcript().size(), 1u);
  EXPECT_EQ(second.transcript().size(), 1u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0x31, 0x32}));
}

// The address of the CYFLASH device at port 1-1.2 in libusb's list, looked at every 10 ms
// for up to 2 s until `present` says whether it is there; 0 when it is not.
int flash_programmer_address(libusb_context* context, bool present) {
  int address = 0;
  for (int look = 0; look < 200; ++look) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    // Starts each look afresh; otherwise an address found earlier would survive after the device
    // has left the list.
    address = 0;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      libusb_get_device_descriptor(devices[i], &descriptor);
      uint8_t ports[7] = {};
      const int depth = libusb_get_port_numbers(devices[i], ports, sizeof ports);
      // The bus number is not compared, so the device is found at ports 1 and 2 on whichever bus
      // its speed puts it.
      if (descriptor.idProduct == 0x4720 && depth == 2 && ports[0] == 1 && ports[1] == 2) {
        address = libusb_get_device_address(devices[i]);
      }
    }
    libusb_free_device_list(devices, 1);
    // Ends as soon as the list agrees with `present`. If it never does, the last look's result is
    // returned after 200 looks 10 ms apart, and the caller's comparison fails. Polling is needed
    // because libusb handles the uevents on a thread of its own.
    if ((address != 0) == present) break;
    usleep(10000);
  }
  return address;
}

// The list is watched through one context that stays open, so arrivals and departures must reach
// libusb as uevents and not through a new scan at libusb_init.
TEST_F(Discovery, ABoardPluggedInOrUnpluggedWhileLibusbRunsIsSeenAtItsPort) {
  bus().prepare_port("1-1.2");
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(flash_programmer_address(context, false), 0);

  BoardModel& first = bus().plug_in({.name = "CYFLASH"}, "1-1.2");
  const int first_address = flash_programmer_address(context, true);
  EXPECT_EQ(first_address, 3);  // after the root hub and the hub at 1-1
  bus().unplug(first);
  EXPECT_EQ(flash_programmer_address(context, false), 0);

  BoardModel& second = bus().plug_in({.name = "CYFLASH"}, "1-1.2");
  // The address is 4 and not 3 again, because a bus never hands out an address twice; the
  // returning board therefore has a new device node.
  EXPECT_EQ(flash_programmer_address(context, true), 4);
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x4720);
  ASSERT_NE(handle, nullptr);
  std::vector<uint8_t> id;
  EXPECT_EQ(read_system_id(handle, id), LIBUSB_ERROR_PIPE) << "a flash programmer has no system identifier";
  libusb_close(handle);
  libusb_exit(context);
  // The first board was listed but never opened, so it saw no request. The second one's single
  // entry is the request it refused.
  EXPECT_EQ(first.transcript().size(), 0u);
  EXPECT_EQ(second.transcript().size(), 1u);
}

// The same board, powered again: what its controller flash now holds decides what it is
// and on which bus; its memories stay, and its old node is gone.
TEST_F(Discovery, ABoardPluggedInAgainIsWhatItsFlashHoldsOnANewNode) {
  BoardModel& board = bus().add_board({.system_id = 0x31, .flash_identity = "HOLM"}, "1-1.2");
  EXPECT_EQ(bus().device_node(board), "/dev/bus/usb/001/003") << "blank: the boot loader, at high speed";
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device_handle* loader = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F3);
  ASSERT_NE(loader, nullptr);
  {
    // The braces end the hold before the board is replugged: plug_in_again takes the same mutex,
    // which is not recursive, so keeping it would block this thread for good.
    const auto held = bus().hold(board);
    board.flash(FlashId::firmware).load(0, smallest_boot_image());
    board.eeprom().load(0, std::vector<uint8_t>{7, 8});
  }
  bus().unplug(board);
  // Loading the flash changed nothing about the running device. power_on makes the board act on
  // it, and it runs before the board is attached, so the new node and sysfs entry follow the new
  // identity and speed.
  bus().plug_in_again(board, "1-1.2", [](BoardModel& model) { model.power_on(); });
  EXPECT_EQ(bus().device_node(board), "/dev/bus/usb/002/003");
  // Taken before the stale handle is used: an unchanged count afterwards proves that the error
  // came from the old node and that the request did not reach the board, which is back under
  // another address.
  const size_t answered = board.transcript().size();
  uint8_t bytes[4] = {};
  EXPECT_EQ(libusb_control_transfer(loader, kIn, 0xA0, 0, 0x4000, bytes, 4, 1000), LIBUSB_ERROR_NO_DEVICE)
      << "the node of its time as the boot loader";
  EXPECT_EQ(board.transcript().size(), answered);
  libusb_close(loader);
  libusb_exit(context);

  // A new context lists the bus from the start. The board now appears once, at 2-1.2 as the
  // camera, with no trace of the loader at 1-1.2.
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(ports_and_ids(context), (std::vector<std::string>{"1 1d6b:0002", "1-1 05e3:0610", "2 1d6b:0003",
                                                               "2-1 05e3:0626", "2-1.2 04b4:00f5"}));
  libusb_device_handle* camera = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F5);
  ASSERT_NE(camera, nullptr);
  std::vector<uint8_t> id;
  EXPECT_EQ(read_system_id(camera, id), 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x31, 0x00}));
  EXPECT_EQ(libusb_control_transfer(camera, kIn, 0xBB, 0x5E, 0, bytes, 2, 0), 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 2), (std::vector<uint8_t>{7, 8})) << "its EEPROM kept";
  libusb_close(camera);
  libusb_exit(context);
}

}  // namespace
}  // namespace virtual_board
