/*
 * Runs board selection against a virtual USB bus and checks three things: which board comes back,
 * the exact log lines, and the requests the boards received. Tests add boards to the bus, call the
 * fixture's `select`, then compare `lines` and the boards' transcripts. An empty transcript is the
 * proof that a refused or unchosen board was left alone. Two parameterized suites cover the choice
 * by port and the speed rule.
 */
#include "firmware_updater/device_selection.h"
#include "firmware_updater/one_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using virtual_board::BoardConfig;

class DeviceSelectionTest : public virtual_board::VirtualBusTest {
protected:
    // Each call replaces `lines`, so a test that selects twice has to check the first call's
    // output before the second call.
    std::optional<DeviceSelection> select(const UpdaterOptions& options = {}) {
        // Trace level lets the exact comparisons catch an unexpected line of any severity.
        Lumora::ScopedLogCapture capture(Lumora::LogLevel::Trace);
        auto selection = select_device(options);
        lines = capture.lines();
        return selection;
    }

    std::vector<std::string> lines;
};

TEST_F(DeviceSelectionTest, OneBoardAtSuperSpeedIsSelectedWithoutAnyRequest) {
    auto& board = bus().add_board({.name = "HOLM"});
    const auto selection = select();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->name, "HOLM");
    EXPECT_EQ(selection->speed_mbps, 5000);
    // Without a serial option the identifier is not requested, so the field keeps its initial 0.
    EXPECT_EQ(selection->system_id, 0);
    EXPECT_EQ(selection->candidates.size(), 1u);
    // The count is 3 for one board because the bus lists more than the board itself; the root hubs
    // are devices too.
    EXPECT_THAT(lines, ElementsAre("Detected 3 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s "));
    EXPECT_TRUE(board.transcript().empty());
}

TEST_F(DeviceSelectionTest, NoBoardEndsTheRun) {
    EXPECT_FALSE(select().has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 0 USB devices ", "No device to flash "));
}

TEST_F(DeviceSelectionTest, ABoardThatCannotBeOpenedIsNoCandidate) {
    bus().add_unopenable("HOLM");
    EXPECT_FALSE(select().has_value());
    // The device is counted but yields no candidate. Since no port was named, no line tells that
    // opening it failed.
    EXPECT_THAT(lines, ElementsAre("Detected 3 USB devices ", "No device to flash "));
}

TEST_F(DeviceSelectionTest, TwoBoardsAreRefused) {
    // Two different models, one of them a boot loader at 480 Mbit/s: the refusal comes from the
    // number of candidates, before any speed is looked at.
    bus().add_board({.name = "CYBOOT", .speed = "480"});
    bus().add_board({.name = "HOLM"});
    EXPECT_FALSE(select().has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 6 USB devices ",
                                   "Found more than one candidate. Ensure only one is connected "));
}

// Going on with whichever libusb lists first could write a serial number or a
// bitstream to the board the operator did not mean.
TEST_F(DeviceSelectionTest, TwoBoardsOfTheSameModelAreRefused) {
    auto& first = bus().add_board({.name = "GALEN"});
    auto& second = bus().add_board({.name = "GALEN"});
    UpdaterOptions options;
    // Reading the serial number would make `prepare_board` send a request, so the empty
    // transcripts below show that the refusal comes before it.
    options.usb_read_serial = true;
    EXPECT_FALSE(select(options).has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 6 USB devices ",
                                   "Found more than one candidate. Ensure only one is connected "));
    EXPECT_TRUE(first.transcript().empty());
    EXPECT_TRUE(second.transcript().empty());
}

UpdaterOptions at_port(const char* port) {
    UpdaterOptions options;
    options.usb_read_serial = true;  // the one selected board gets the system-ID request
    options.port = port;
    // `discover` goes by the parsed path, not by the text in `port`, so both have to be set here
    // as they would be for a real run.
    options.port_path = usb::parse_port_path(port);
    return options;
}

struct PortCase {
    const char* port;
    // Any negative value means that no selection is expected; otherwise it indexes `boards` in the
    // test body.
    int selected;         // index of the board on the hub, -1 for none
    const char* found_at;  // where the selected board is
    std::vector<std::string> lines_after_count;
};

void PrintTo(const PortCase& port, std::ostream* out) { *out << port.port; }

class PortChoice : public DeviceSelectionTest, public ::testing::WithParamInterface<PortCase> {};

// Two boards of one model and another model on a hub, and one that cannot be
// opened: only the board at the port is considered, named from either side.
TEST_P(PortChoice, ConsidersOnlyTheDeviceAtThatPort) {
    // The identifiers differ so that the "Found System ID" line tells the two HOLM boards apart:
    // 0x32 can only come from the one on port 2 of the hub.
    std::vector<virtual_board::BoardModel*> boards = {
        &bus().add_board({.name = "HOLM", .system_id = 0x31}, "1-1.1"),
        &bus().add_board({.name = "HOLM", .system_id = 0x32}, "1-1.2"),
        &bus().add_board({.name = "GALEN", .system_id = 0x33}, "1-1.3"),
    };
    bus().add_unopenable("ORVANE", "5000", "1-1.4");
    const auto selection = select(at_port(GetParam().port));
    ASSERT_EQ(selection.has_value(), GetParam().selected >= 0);
    ASSERT_FALSE(lines.empty());
    // The 8 devices are four boards, two halves of the hub and two root hubs.
    EXPECT_EQ(lines.front(), "Detected 8 USB devices ") << "both halves of the hub and both root hubs are devices too";
    // Drops the count line, which is the same in each case, and leaves those that depend on the
    // port. The check for an empty `lines` above keeps `begin() + 1` valid.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                ElementsAreArray(GetParam().lines_after_count));
    for (int i = 0; i < static_cast<int>(boards.size()); ++i) {
        // The one request is the system identifier's. The other boards must show none, even when
        // the port matches nothing and `selected` is -1.
        EXPECT_EQ(boards[i]->transcript().size(), i == GetParam().selected ? 1u : 0u) << "board " << i;
    }
    if (selection) {
        EXPECT_EQ(selection->port, GetParam().found_at);
        EXPECT_EQ(selection->candidates.size(), 1u);
    }
}

// The boards run at SuperSpeed: they are on bus 2, whose peer is bus 1.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortChoice,
    ::testing::Values(
        PortCase{"1-1.2", 1, "2-1.2", {"Found HOLM device ", "HOLM device speed is 5000 Mbit/s ", "Found System ID 0x32"}},
        PortCase{"2-1.2", 1, "2-1.2", {"Found HOLM device ", "HOLM device speed is 5000 Mbit/s ", "Found System ID 0x32"}},
        PortCase{"1-1.3", 2, "2-1.3",
                 {"Found GALEN device ", "GALEN device speed is 5000 Mbit/s ", "Found System ID 0x33"}},
        PortCase{"1-1.9", -1, "", {"No supported device at USB port 1-1.9 ", "No device to flash "}},
        PortCase{"1-1", -1, "", {"No supported device at USB port 1-1 ", "No device to flash "}},
        PortCase{"2-1", -1, "", {"No supported device at USB port 2-1 ", "No device to flash "}},
        PortCase{"3-1.2", -1, "", {"No supported device at USB port 3-1.2 ", "No device to flash "}},
        PortCase{"4-1.2", -1, "", {"No supported device at USB port 4-1.2 ", "No device to flash "}},
        PortCase{"1-1.4",
                 -1,
                 "",
                 {"Cannot open the ORVANE device at USB port 2-1.4: LIBUSB_ERROR_NO_DEVICE ",
                  "No device to flash "}}));

// Where sysfs does not pair a port with another (a USB 2 hub has no SuperSpeed
// side), its path names that port alone.
TEST_F(DeviceSelectionTest, APortWithoutAPeerLinkIsOnlyItself) {
    auto& board = bus().add_board({.name = "HOLM"}, "2-1.2");
    const std::string ports = bus().root_dir() + "/sys/bus/usb/devices/";
    // The link is removed on both sides, so neither port leads to the other. Path 1-1.2 then
    // stands for the USB 2 port alone, while the board sits at 2-1.2.
    ASSERT_TRUE(std::filesystem::remove(ports + "1-1:1.0/1-1-port2/peer"));
    ASSERT_TRUE(std::filesystem::remove(ports + "2-1:1.0/2-1-port2/peer"));
    EXPECT_FALSE(select(at_port("1-1.2")).has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 5 USB devices ", "No supported device at USB port 1-1.2 ",
                                   "No device to flash "));
    EXPECT_TRUE(board.transcript().empty());
    // The same board is found by its own path, which shows that the first refusal came from the
    // missing link and not from the board.
    const auto selection = select(at_port("2-1.2"));
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->port, "2-1.2");
}

TEST_F(DeviceSelectionTest, TheSelectedBoardStaysLockedUntilTheSelectionEnds) {
    const auto& board = bus().add_board({.name = "HOLM"}, "2-3.1");
    const std::string node = bus().device_node(board);
    {
        // The selection lives in an inner block so that its destructor, and with it the release of
        // the lock, runs before the last check.
        const auto selection = select();
        ASSERT_TRUE(selection.has_value());
        EXPECT_EQ(selection->port, "2-3.1");
        // A second attempt is turned away even within the same process, so the test needs no other
        // process to see that the lock is held.
        EXPECT_EQ(lock_board(node).error, EWOULDBLOCK);
    }
    EXPECT_TRUE(lock_board(node).lock.held());
}

TEST_F(DeviceSelectionTest, ABoardAnotherUpdaterHoldsIsSentNothing) {
    auto& board = bus().add_board({.name = "HOLM"}, "1-4");
    // Plays the other updater. It must stay in scope until the end of the test, as its destructor
    // gives the lock back.
    const LockAttempt other_updater = lock_board(bus().device_node(board));
    ASSERT_TRUE(other_updater.lock.held());
    UpdaterOptions options;
    options.usb_read_serial = true;
    EXPECT_FALSE(select(options).has_value());
    // The board links at SuperSpeed: it is at the SuperSpeed side of port 1-4.
    EXPECT_THAT(lines, ElementsAre("Detected 3 USB devices ", "Found HOLM device ",
                                   "Another updater is using the board at USB port 2-4 "));
    // A serial read was asked for, yet the board saw no request: the lock is taken before the
    // identifier is fetched.
    EXPECT_TRUE(board.transcript().empty());
}

// Where the boards' locks were files (in the folder LUMORA_LOCK_DIR named),
// anyone could plant and hold one; such a file means nothing now.
TEST_F(DeviceSelectionTest, AFileHeldWhereTheLockUsedToBeIsNoLock) {
    auto& board = bus().add_board({.name = "HOLM"}, "1-4");
    const std::string planted = bus().root_dir() + "/lumora_cx3_updater.1-4.lock";
    const int fd = ::open(planted.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The file is held exclusively during the selection below, so code that still looked at such
    // files would report the board as in use.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::setenv("LUMORA_LOCK_DIR", bus().root_dir().c_str(), 1);
    // The board is named from its USB 2 side, 1-4, which is also the port in the planted file's
    // name.
    const auto selection = select(at_port("1-4"));
    ::unsetenv("LUMORA_LOCK_DIR");
    ::close(fd);
    ASSERT_TRUE(selection.has_value());
    // No identifier was configured for this board, so 0x30 is the virtual board's default answer.
    EXPECT_THAT(lines, ElementsAre("Detected 3 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s ",
                                   "Found System ID 0x30"));
    EXPECT_EQ(board.transcript().size(), 1u);
}

struct SpeedCase {
    const char* name;
    // Text as sysfs would hold it, so a case can also carry something that is not a number.
    const char* sysfs_speed;
    bool accepted;
    std::vector<std::string> last_lines;
};

void PrintTo(const SpeedCase& speed, std::ostream* out) { *out << speed.name << " at " << speed.sysfs_speed; }

class SpeedRule : public DeviceSelectionTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedRule, OnlySuperSpeedOrTheBootLoaderPasses) {
    bus().add_board({.name = GetParam().name, .speed = GetParam().sysfs_speed});
    EXPECT_EQ(select().has_value(), GetParam().accepted);
    // Two lines, the device count and "Found ...", come before the verdict on speed; this keeps
    // `begin() + 2` within the vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), ElementsAreArray(GetParam().last_lines));
}

// Has no space at either end: the logger puts one between the items it joins, and the cases below
// add those spaces by hand.
const char* const not_super_speed = "device is not enumerated as a USB 3 SuperSpeed device. Found device speed:";

// "1.5" is reported as 1 because the speed is a whole number. "fast" cannot be read as a speed and
// becomes 0, which is refused for GALEN but accepted for CYBOOT, whose speed is reported and not
// judged.
INSTANTIATE_TEST_SUITE_P(
    Speeds, SpeedRule,
    ::testing::Values(
        SpeedCase{"HOLM", "1.5", false, {std::string("HOLM ") + not_super_speed + " 1 Mbit/s "}},
        SpeedCase{"ORVANE", "12", false, {std::string("ORVANE ") + not_super_speed + " 12 Mbit/s "}},
        SpeedCase{"CYFLASH", "480", false, {std::string("CYFLASH ") + not_super_speed + " 480 Mbit/s "}},
        SpeedCase{"GALEN", "fast", false, {std::string("GALEN ") + not_super_speed + " 0 Mbit/s "}},
        SpeedCase{"GALEN", "5000", true, {"GALEN device speed is 5000 Mbit/s "}},
        SpeedCase{"HOLM", "10000", true, {"HOLM device speed is 10000 Mbit/s "}},
        SpeedCase{"CYBOOT", "480", true, {"CYBOOT device speed is 480 Mbit/s "}},
        SpeedCase{"CYBOOT", "12", true, {"CYBOOT device speed is 12 Mbit/s "}},
        SpeedCase{"CYBOOT", "fast", true, {"CYBOOT device speed is 0 Mbit/s "}}));

TEST_F(DeviceSelectionTest, SerialOptionsFetchTheSystemIdentifier) {
    auto& board = bus().add_board({.name = "HOLM", .system_id = 0x23});
    UpdaterOptions options;
    options.usb_fw = true;
    options.firmware_path = "image.bin";
    // A serial number to write is enough to trigger the request; `usb_read_serial` stays off here.
    options.usb_write_serial = "1234";
    const auto selection = select(options);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->system_id, 0x23);
    EXPECT_EQ(lines.back(), "Found System ID 0x23");
    ASSERT_EQ(board.transcript().size(), 1u);
    // The line starts with the request type and number, c0 and 72, and ends with the answer's
    // bytes. 23 00 has its low byte first, which makes 0x23.
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[0]), "c0 72 0000 0000 2 2 2300");
}

TEST_F(DeviceSelectionTest, AFailedSystemIdentifierRequestIsAWarningAndReadsAsZero) {
    auto& board = bus().add_board({.name = "HOLM"});
    // A stalled control request reaches libusb's caller as LIBUSB_ERROR_PIPE, the name expected in
    // the warning below.
    board.add_fault({.request = 0x72, .kind = virtual_board::FaultKind::stall});
    UpdaterOptions options;
    options.usb_read_serial = true;
    const auto selection = select(options);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->system_id, 0);
    EXPECT_EQ(lines.back(), "Cannot fetch system ID LIBUSB_ERROR_PIPE ");
}

}  // namespace
