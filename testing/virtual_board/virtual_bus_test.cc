// The emulated board as libusb sees it: enumeration, speed, control transfers and the
// failures the board can be made to show.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "testing/virtual_board/virtual_board_test.h"

namespace virtual_board {
namespace {

constexpr uint8_t kIn = 0xC0;
constexpr uint8_t kOut = 0x40;

int read_system_id(libusb_device_handle* handle, std::vector<uint8_t>& id) {
  id.assign(2, 0);
  return libusb_control_transfer(handle, kIn, 0x72, 0, 0, id.data(), 2, 0);
}

using BoardOverLibusb = VirtualBoardTest;

TEST_F(BoardOverLibusb, AnswersSystemIdAndRecordsIt) {
  config().system_id = 0x1234;
  std::vector<uint8_t> id;
  ASSERT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x34, 0x12}));
  ASSERT_EQ(board().transcript().size(), 1u);
  EXPECT_EQ(format_transcript(board().transcript()), "c0 72 0000 0000 2 2 3412\n");
}

TEST_F(BoardOverLibusb, FlashSectorRoundTripsThroughUsb) {
  std::vector<uint8_t> sector(256);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xC4, 1, 0, nullptr, 0, 0), 0);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xC2, 0, 3, sector.data(), 256, 0), 256);
  std::vector<uint8_t> back(256, 0);
  ASSERT_EQ(libusb_control_transfer(handle(), kIn, 0xC3, 0, 3, back.data(), 256, 0), 256);
  EXPECT_EQ(back, sector);
  EXPECT_EQ(board().flash(FlashId::firmware).read(3 * 256, 256), sector);
}

TEST_F(BoardOverLibusb, UnknownRequestStalls) {
  uint8_t byte = 0;
  EXPECT_EQ(libusb_control_transfer(handle(), kIn, 0x99, 0, 0, &byte, 1, 0), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(board().transcript().back().result, -EPIPE);
}

struct FaultCase {
  const char* name;
  FaultKind kind;
  int expected;  // what libusb_control_transfer returns
};

// Test names show the case, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class InjectedFaults : public VirtualBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFaults, ReachTheCallerAsLibusbErrors) {
  board().add_fault(FaultRule{.request = 0x72, .nth = 2, .kind = GetParam().kind, .short_length = 1});
  std::vector<uint8_t> id;
  std::vector<uint8_t> id_buffer(2);
  EXPECT_EQ(read_system_id(handle(), id), 2);
  // A time limit, so that a board that never answers ends the request.
  EXPECT_EQ(libusb_control_transfer(handle(), kIn, 0x72, 0, 0, id_buffer.data(), 2, 200), GetParam().expected);
  EXPECT_EQ(read_system_id(handle(), id), 2) << "the board answers again after a one-off fault";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InjectedFaults,
    ::testing::Values(FaultCase{"stall", FaultKind::stall, LIBUSB_ERROR_PIPE},
                      FaultCase{"io", FaultKind::io_error, LIBUSB_ERROR_IO},
                      FaultCase{"timeout", FaultKind::timeout, LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"gone", FaultKind::gone, LIBUSB_ERROR_NO_DEVICE},
                      FaultCase{"short", FaultKind::short_length, 1}));

TEST_F(BoardOverLibusb, CorruptReadBackFlipsOneByte) {
  board().add_fault(FaultRule{.request = 0x72, .kind = FaultKind::corrupt, .corrupt_offset = 1});
  config().system_id = 0x0030;
  std::vector<uint8_t> id;
  ASSERT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x30, 0xFF}));
}

TEST_F(BoardOverLibusb, GoneAfterNTransfersStaysGone) {
  board().set_gone_after(1);
  std::vector<uint8_t> id;
  EXPECT_EQ(read_system_id(handle(), id), 2);
  EXPECT_EQ(read_system_id(handle(), id), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(read_system_id(handle(), id), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(BoardOverLibusb, BootLoaderLeavesTheBusAfterStart) {
  config().name = "CYBOOT";
  config().leave_after_start = true;
  uint8_t code[4] = {1, 2, 3, 4};
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0x0000, 0x4000, code, 4, 5000), 4);
  ASSERT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0x0030, 0x4000, nullptr, 0, 5000), 0);
  EXPECT_EQ(board().start_address(), 0x40000030u);
  EXPECT_EQ(board().ram_bytes(0x40000000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(libusb_control_transfer(handle(), kOut, 0xA0, 0, 0x4000, code, 4, 5000), LIBUSB_ERROR_NO_DEVICE);
}

struct SpeedCase {
  const char* sysfs;
  int libusb_speed;
};

void PrintTo(const SpeedCase& c, std::ostream* out) { *out << c.sysfs; }

class SpeedText : public VirtualBoardTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedText, MapsToLibusbSpeed) {
  config().speed = GetParam().sysfs;
  EXPECT_EQ(libusb_get_device_speed(libusb_get_device(handle())), GetParam().libusb_speed);
}

INSTANTIATE_TEST_SUITE_P(Sysfs, SpeedText,
                         ::testing::Values(SpeedCase{"1.5", LIBUSB_SPEED_LOW}, SpeedCase{"12", LIBUSB_SPEED_FULL},
                                           SpeedCase{"480", LIBUSB_SPEED_HIGH}, SpeedCase{"5000", LIBUSB_SPEED_SUPER},
                                           SpeedCase{"10000", LIBUSB_SPEED_SUPER_PLUS},
                                           SpeedCase{"42", LIBUSB_SPEED_UNKNOWN}));

using Discovery = VirtualBusTest;

TEST_F(Discovery, ListsEveryDeviceAndOpensOnlyThoseWithANode) {
  bus().add_board({.name = "CYBOOT", .speed = "480"});
  bus().add_board({.name = "ORVANE"});
  bus().add_unopenable("GALEN");

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device** devices = nullptr;
  EXPECT_EQ(libusb_get_device_list(context, &devices), 3);
  libusb_free_device_list(devices, 1);

  libusb_device_handle* cyboot = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F3);
  libusb_device_handle* orvane = libusb_open_device_with_vid_pid(context, 0x1409, 0x8E00);
  libusb_device_handle* galen = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F4);
  EXPECT_NE(cyboot, nullptr);
  EXPECT_NE(orvane, nullptr);
  EXPECT_EQ(galen, nullptr);
  if (cyboot) libusb_close(cyboot);
  if (orvane) libusb_close(orvane);
  libusb_exit(context);
}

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
    uint8_t ports[7];
    const int depth = libusb_get_port_numbers(devices[i], ports, sizeof ports);
    std::string text = std::to_string(libusb_get_bus_number(devices[i]));
    for (int level = 0; level < depth; ++level) text += (level == 0 ? "-" : ".") + std::to_string(ports[level]);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(devices[i], &descriptor);
    char ids[16];
    std::snprintf(ids, sizeof ids, " %04x:%04x", descriptor.idVendor, descriptor.idProduct);
    seen.push_back(text + ids);
  }
  libusb_free_device_list(devices, 1);
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST_F(Discovery, BoardsSitAtTheirPortPathsBehindTheirHubs) {
  bus().add_board({.name = "HOLM"}, "1-1.1");
  bus().add_board({.name = "HOLM"}, "1-1.2");
  bus().add_unopenable("GALEN", "5000", "1-1.3");
  bus().add_board({.name = "ORVANE"}, "3-2.4.7");
  bus().add_board({.name = "CYBOOT", .speed = "480"});

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(ports_and_ids(context),
            (std::vector<std::string>{"1-1 05e3:0626", "1-1.1 04b4:00f5", "1-1.2 04b4:00f5", "1-1.3 04b4:00f4",
                                      "2-1 04b4:00f3", "3-2 05e3:0626", "3-2.4 05e3:0626",
                                      "3-2.4.7 1409:8e00"}));
  libusb_exit(context);
}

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

}  // namespace
}  // namespace virtual_board
