// USB tools that no one here wrote, run against the emulated bus as against a real one:
// lsusb reads the descriptors, strings, status and sysfs tree; udevadm finds a device from
// its node; libbladeRF finds the boot loader and boots an image from its RAM.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace virtual_board {
namespace {

using namespace std::chrono_literals;

class UsbClients : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/virtual-board-clients-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const char* name) const { return folder_ + "/" + name; }

  std::string text_of(const char* name) const {
    auto bytes = read_file(path(name));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }

  // Runs `command` in the test's folder under the runner with `options`; `variables`
  // (NAME=VALUE) are set for the runner.
  RunResult run(std::vector<std::string> options, const std::vector<std::string>& command,
                const std::vector<std::string>& variables = {}) {
    options.insert(options.begin(), VIRTUAL_BOARD_RUNNER);
    if (!variables.empty()) {
      options.insert(options.begin(), variables.begin(), variables.end());
      options.insert(options.begin(), "env");
    }
    options.push_back("--");
    options.insert(options.end(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder_});
    options.insert(options.end(), command.begin(), command.end());
    return run_process(options, 30s);
  }

 private:
  std::string folder_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(UsbClients, LsusbShowsEveryDeviceWholeWithoutAnError) {
  RunResult listing = run({"--port", "1-1.2", "--board", "CYBOOT", "--speed", "480", "--transcript",
                           path("cyboot.txt"), "--port", "2-2", "--serial", "HOLM-17"},
                          {"lsusb", "-v"});
  EXPECT_EQ(listing.exit_status, 0);
  EXPECT_EQ(listing.err, "") << "no error line";
  for (const char* line : {"Bus 001 Device 001: ID 1d6b:0002", "Bus 001 Device 002: ID 05e3:0610",
                           "Bus 001 Device 003: ID 04b4:00f3", "Bus 002 Device 001: ID 1d6b:0003",
                           "Bus 002 Device 002: ID 05e3:0626", "Bus 002 Device 003: ID 04b4:00f5", "  iManufacturer           1 Cypress\n",
                           "  iProduct                2 WestBridge\n", "  iSerial                 3 0000000004BE\n",
                           "  iProduct                2 HOLM camera\n", "  iSerial                 3 HOLM-17\n",
                           "  iProduct                2 USB/IP Virtual Host Controller\n",
                           "   Port 2: 0000.0503 highspeed power enable connect\n",
                           "   Port 1: 0000.0203 5Gbps power U0 enable connect\n",
                           "   Port 2: 0000.0203 5Gbps power U0 enable connect\n",
                           "Device Status:     0x0000\n  (Bus Powered)\n"}) {
    EXPECT_TRUE(contains(listing.out, line)) << "missing: " << line;
  }
  // What the boot loader was asked: descriptors it has or stalls, and its status.
  EXPECT_TRUE(contains(text_of("cyboot.txt"), "80 00 0000 0000 2 2 0000\n")) << text_of("cyboot.txt");
  EXPECT_TRUE(contains(text_of("cyboot.txt"), "80 06 0f00 0000 5 5 050f0c0001\n")) << text_of("cyboot.txt");
}

// lsusb -t lists the buses, and each hub's ports, in the order the filesystem lists the sysfs
// entries, which differs from one filesystem to another: the tree is compared with its
// siblings sorted, each with the branch below it.
std::string sorted_tree(const std::string& tree) {
  std::vector<std::pair<std::size_t, std::string>> lines;  // indent, line
  for (std::size_t start = 0; start < tree.size();) {
    const std::size_t end = tree.find('\n', start);
    const std::string line = tree.substr(start, end == std::string::npos ? std::string::npos : end - start);
    lines.emplace_back(line.find_first_not_of(' '), line);
    start = end == std::string::npos ? tree.size() : end + 1;
  }
  // The branches from `first` on whose indent is `indent`, each sorted, themselves sorted.
  std::function<std::string(std::size_t&, std::size_t)> branches = [&](std::size_t& next, std::size_t indent) {
    std::vector<std::string> siblings;
    while (next < lines.size() && lines[next].first == indent) {
      std::string branch = lines[next].second + "\n";
      ++next;
      if (next < lines.size() && lines[next].first > indent) {
        branch += branches(next, lines[next].first);
      }
      siblings.push_back(branch);
    }
    std::sort(siblings.begin(), siblings.end());
    std::string joined;
    for (const std::string& sibling : siblings) joined += sibling;
    return joined;
  };
  std::size_t next = 0;
  std::string sorted = lines.empty() ? "" : branches(next, lines.front().first);
  // Lines that do not fit the tree's shape are kept, so that a comparison shows them.
  for (; next < lines.size(); ++next) sorted += lines[next].second + "\n";
  return sorted;
}

// The class names come from udev's hardware database, as on any machine with udev.
TEST_F(UsbClients, LsusbDrawsTheTreeFromSysfs) {
  RunResult tree = run({"--port", "1-1.2", "--port", "1-1.3", "--board", "GALEN", "--unopenable", "--port", "1-2",
                        "--board", "CYBOOT", "--speed", "480", "--port", "3-1", "--speed", "480"},
                       {"lsusb", "-t"});
  EXPECT_EQ(tree.exit_status, 0);
  EXPECT_EQ(tree.err, "");
  EXPECT_EQ(sorted_tree(tree.out), sorted_tree(
            "/:  Bus 04.Port 1: Dev 1, Class=root_hub, Driver=vhci_hcd/8p, 5000M\n"
            "/:  Bus 03.Port 1: Dev 1, Class=root_hub, Driver=vhci_hcd/8p, 480M\n"
            "    |__ Port 1: Dev 2, If 0, Class=Vendor Specific Class, Driver=, 480M\n"
            "/:  Bus 02.Port 1: Dev 1, Class=root_hub, Driver=vhci_hcd/8p, 5000M\n"
            "    |__ Port 1: Dev 2, If 0, Class=Hub, Driver=hub/15p, 5000M\n"
            "        |__ Port 2: Dev 3, If 0, Class=Vendor Specific Class, Driver=, 5000M\n"
            "        |__ Port 3: Dev 4, If 0, Class=Vendor Specific Class, Driver=, 5000M\n"
            "/:  Bus 01.Port 1: Dev 1, Class=root_hub, Driver=vhci_hcd/8p, 480M\n"
            "    |__ Port 1: Dev 2, If 0, Class=Hub, Driver=hub/15p, 480M\n"
            "    |__ Port 2: Dev 3, If 0, Class=Vendor Specific Class, Driver=, 480M\n"))
      << "as an xHCI host shows it: each controller's USB 2 bus and SuperSpeed bus, a USB 3 hub on both, each "
         "device on the bus of its speed";
}

// udev finds a device from its node: the node's device number leads to the sysfs folder,
// whose properties it lists.
TEST_F(UsbClients, UdevadmFindsTheDeviceOfANode) {
  RunResult info = run({"--board", "CYBOOT", "--speed", "480"}, {"udevadm", "info", "--name=/dev/bus/usb/001/002"});
  EXPECT_EQ(info.exit_status, 0) << info.err;
  for (const char* line : {"P: /devices/platform/vhci_hcd.0/usb1/1-1\n", "N: bus/usb/001/002\n", "D: c 189:1\n",
                           "E: DEVNAME=/dev/bus/usb/001/002\n", "E: PRODUCT=4b4/f3/100\n"}) {
    EXPECT_TRUE(contains(info.out, line)) << "missing: " << line << "\n" << info.out;
  }
}

void put_word(std::vector<uint8_t>& bytes, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
}

// A boot image as the controller's boot loader takes it: "CY", control byte, type 0xB0,
// then sections (length in words, address, data), a last section of length 0 holding
// the entry address, and the sum of all data words.
std::vector<uint8_t> boot_image(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& sections,
                                uint32_t entry) {
  std::vector<uint8_t> image = {'C', 'Y', 0x1C, 0xB0};
  uint32_t checksum = 0;
  for (const auto& [address, words] : sections) {
    put_word(image, static_cast<uint32_t>(words.size()));
    put_word(image, address);
    for (uint32_t word : words) {
      put_word(image, word);
      checksum += word;
    }
  }
  put_word(image, 0);
  put_word(image, entry);
  put_word(image, checksum);
  return image;
}

TEST_F(UsbClients, BladeRfListsTheBootLoader) {
  RunResult listing = run({"--board", "CYBOOT", "--speed", "480"}, {"bladeRF-cli", "-e", "recover"});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, "  FX3 bootloader devices:\n")) << listing.out;
  EXPECT_TRUE(contains(listing.out, "    Backend:    libusb\n    Bus:        1\n    Address:    2\n")) << listing.out;
}

TEST_F(UsbClients, BladeRfBootsAnImageFromRam) {
  ASSERT_TRUE(write_file(path("boot.img"), boot_image({{0x40003000, {0x03020100, 0x07060504, 0x0B0A0908}},
                                                        {0x40010000, {0xDDCCBBAA}}},
                                                       0x40003004)));
  RunResult boot = run({"--board", "CYBOOT", "--speed", "480", "--leave-after-start", "--ram-out", path("ram.txt")},
                       {"bladeRF-cli", "-e", "recover 1 2 boot.img"});
  EXPECT_EQ(boot.exit_status, 0) << boot.err;
  EXPECT_TRUE(contains(boot.out, "Success!")) << boot.out;
  EXPECT_EQ(text_of("ram.txt"), "start 40003004\n40003000 000102030405060708090a0b\n40010000 aabbccdd\n");
}

}  // namespace
}  // namespace virtual_board
