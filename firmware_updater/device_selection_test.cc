#include "firmware_updater/device_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    std::optional<DeviceSelection> select(const UpdaterOptions& options = {}) {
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
    EXPECT_EQ(selection->system_id, 0);
    EXPECT_EQ(selection->candidates.size(), 1u);
    EXPECT_THAT(lines, ElementsAre("Detected 1 USB devices ", "Found HOLM device ", "HOLM device speed is 5000 Mbit/s "));
    EXPECT_TRUE(board.transcript().empty());
}

TEST_F(DeviceSelectionTest, NoBoardEndsTheRun) {
    EXPECT_FALSE(select().has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 0 USB devices ", "No device to flash "));
}

TEST_F(DeviceSelectionTest, ABoardThatCannotBeOpenedIsNoCandidate) {
    bus().add_unopenable("HOLM");
    EXPECT_FALSE(select().has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 1 USB devices ", "No device to flash "));
}

TEST_F(DeviceSelectionTest, TwoBoardsAreRefused) {
    bus().add_board({.name = "CYBOOT", .speed = "480"});
    bus().add_board({.name = "HOLM"});
    EXPECT_FALSE(select().has_value());
    EXPECT_THAT(lines, ElementsAre("Detected 2 USB devices ",
                                   "Found more than one candidate. Ensure only one is connected "));
}

TEST_F(DeviceSelectionTest, TwoBoardsWithTheSameIdentifiersCountAsOne) {
    bus().add_board({.name = "GALEN"});
    bus().add_board({.name = "GALEN"});
    const auto selection = select();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->name, "GALEN");
}

struct SpeedCase {
    const char* name;
    const char* sysfs_speed;
    bool accepted;
    std::vector<std::string> last_lines;
};

void PrintTo(const SpeedCase& speed, std::ostream* out) { *out << speed.name << " at " << speed.sysfs_speed; }

class SpeedRule : public DeviceSelectionTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedRule, OnlySuperSpeedOrTheBootLoaderPasses) {
    bus().add_board({.name = GetParam().name, .speed = GetParam().sysfs_speed});
    EXPECT_EQ(select().has_value(), GetParam().accepted);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), ElementsAreArray(GetParam().last_lines));
}

const char* const not_super_speed = "device is not enumerated as a USB 3 SuperSpeed device. Found device speed:";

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
    options.usb_write_serial = "1234";
    const auto selection = select(options);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->system_id, 0x23);
    EXPECT_EQ(lines.back(), "Found System ID 0x23");
    ASSERT_EQ(board.transcript().size(), 1u);
    EXPECT_EQ(virtual_board::format_transcript_line(board.transcript()[0]), "c0 72 0000 0000 2 2 2300");
}

TEST_F(DeviceSelectionTest, AFailedSystemIdentifierRequestIsAWarningAndReadsAsZero) {
    auto& board = bus().add_board({.name = "HOLM"});
    board.add_fault({.request = 0x72, .kind = virtual_board::FaultKind::stall});
    UpdaterOptions options;
    options.usb_read_serial = true;
    const auto selection = select(options);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->system_id, 0);
    EXPECT_EQ(lines.back(), "Cannot fetch system ID LIBUSB_ERROR_PIPE ");
}

}  // namespace
