// A device's usbfs node and sysfs folder as the kernel gives them: what a program finds
// when it reads the node, asks it who the device is, lets libusb detach and attach kernel
// drivers, or reads the attributes.
#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/virtual_board_test.h"

namespace virtual_board {
namespace {

using UsbfsNode = VirtualBusTest;

// The node of a board, opened as libusb opens it; closed at the end of the scope.
class OpenNode {
 public:
  explicit OpenNode(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OpenNode() {
    if (fd_ >= 0) close(fd_);
  }
  OpenNode(const OpenNode&) = delete;
  OpenNode& operator=(const OpenNode&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::vector<uint8_t> read_some(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  const ssize_t got = read(fd, bytes.data(), size);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

std::string text_of(const std::string& path) {
  auto bytes = read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// Bus and address from the node's name, /dev/bus/usb/BBB/DDD.
std::pair<int, int> bus_and_address(const std::string& node) {
  int bus = 0, address = 0;
  std::sscanf(node.c_str(), "/dev/bus/usb/%d/%d", &bus, &address);
  return {bus, address};
}

TEST_F(UsbfsNode, ReadsAsTheDescriptorsFromTheFileOffset) {
  const BoardModel& board = bus().add_board({.name = "HOLM", .speed = "480"});
  const DeviceDescriptors descriptors = board.descriptors();
  OpenNode node(bus().device_node(board));
  ASSERT_GE(node.fd(), 0);
  EXPECT_EQ(read_some(node.fd(), 18), descriptors.device);
  EXPECT_EQ(read_some(node.fd(), 4096), descriptors.configuration) << "the rest: the configuration, whole";
  EXPECT_EQ(read_some(node.fd(), 4096), std::vector<uint8_t>()) << "then the end";
  ASSERT_EQ(lseek(node.fd(), 20, SEEK_SET), 20);
  EXPECT_EQ(read_some(node.fd(), 4), std::vector<uint8_t>(descriptors.configuration.begin() + 2,
                                                           descriptors.configuration.begin() + 6));
  EXPECT_EQ(write(node.fd(), "x", 1), -1) << "a usbfs node has no write";
  EXPECT_EQ(errno, EINVAL);
}

// udev finds a device from its node's number: /sys/dev/char/MAJOR:MINOR.
TEST_F(UsbfsNode, IsTheUsbDeviceNumberThatSysfsNames) {
  const BoardModel& board = bus().add_board({.name = "HOLM", .speed = "480"});
  const std::string node = bus().device_node(board);
  const auto [bus_number, address] = bus_and_address(node);
  struct stat status {};
  ASSERT_EQ(stat(node.c_str(), &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(major(status.st_rdev), 189u);
  EXPECT_EQ(minor(status.st_rdev), static_cast<unsigned>((bus_number - 1) * 128 + address - 1));
  const std::string number = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  EXPECT_EQ(text_of("/sys/dev/char/" + number + "/dev"), number + "\n");
  EXPECT_EQ(text_of("/sys/dev/char/" + number + "/idProduct"), "00f5\n");
}

struct ConnectionCase {
  const char* speed;
  int speed_code;  // the kernel's enum usb_device_speed
  bool slow;
};

TEST_F(UsbfsNode, TellsTheAddressAndSpeed) {
  const ConnectionCase cases[] = {{"1.5", 1, true}, {"12", 2, false}, {"480", 3, false}, {"5000", 5, false},
                                  {"10000", 6, false}};
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.speed);
    const std::string path = bus().device_node(bus().add_board({.name = "HOLM", .speed = c.speed}));
    OpenNode node(path);
    usbdevfs_connectinfo info{};
    ASSERT_EQ(ioctl(node.fd(), USBDEVFS_CONNECTINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(static_cast<int>(info.devnum), bus_and_address(path).second);
    EXPECT_EQ(info.slow != 0, c.slow);
    EXPECT_EQ(ioctl(node.fd(), USBDEVFS_GET_SPEED), c.speed_code);
  }
}

// libusb's own handle on a device found by identifiers, closed at the end of the scope.
class Handle {
 public:
  Handle(libusb_context* context, uint16_t vendor, uint16_t product)
      : handle_(libusb_open_device_with_vid_pid(context, vendor, product)) {}
  ~Handle() {
    if (handle_) libusb_close(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  libusb_device_handle* get() const { return handle_; }

 private:
  libusb_device_handle* handle_;
};

class Context {
 public:
  Context() { libusb_init(&context_); }
  ~Context() { libusb_exit(context_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return context_; }

 private:
  libusb_context* context_ = nullptr;
};

// The hub's interface is the hub driver's until a program detaches it; the board's is no
// driver's, and none takes it when asked to; usbfs holds a claimed interface for the one
// open file that claimed it.
TEST_F(UsbfsNode, KernelDriversDetachAndAttachAsTheKernelDoes) {
  bus().add_board({.name = "HOLM", .speed = "480"}, "1-1.2");  // below a high-speed hub, 05e3:0610
  Context context;
  Handle hub(context.get(), 0x05E3, 0x0610);
  ASSERT_NE(hub.get(), nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(hub.get(), 0), 1);
  EXPECT_EQ(libusb_claim_interface(hub.get(), 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(hub.get(), 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(hub.get(), 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(hub.get(), 0), 0) << "the hub driver binds again";
  EXPECT_EQ(libusb_kernel_driver_active(hub.get(), 0), 1);

  Handle board(context.get(), 0x04B4, 0x00F5);
  Handle other(context.get(), 0x04B4, 0x00F5);
  ASSERT_NE(board.get(), nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(board.get(), 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(board.get(), 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(board.get(), 0), 0);
  EXPECT_EQ(libusb_claim_interface(other.get(), 0), LIBUSB_ERROR_BUSY) << "claimed through the other open file";
  EXPECT_EQ(libusb_attach_kernel_driver(board.get(), 0), LIBUSB_ERROR_BUSY) << "usbfs holds it";
  EXPECT_EQ(libusb_release_interface(board.get(), 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(board.get(), 0), LIBUSB_ERROR_NOT_FOUND) << "no driver takes it";
  EXPECT_EQ(libusb_claim_interface(other.get(), 0), 0);
}

struct AttributeCase {
  const char* file;  // below the device's folder
  std::string text;
};

// Where a symbolic link points, or "" when it is none.
std::string link_target(const std::string& path) {
  char target[256] = {};
  return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// A SuperSpeed board's attributes where they differ from the descriptors' plain fields.
TEST_F(UsbfsNode, SysfsShowsWhatTheKernelShows) {
  const BoardModel& board = bus().add_board({.name = "HOLM", .speed = "5000"});
  const auto [bus_number, address] = bus_and_address(bus().device_node(board));
  const std::string number = std::to_string((bus_number - 1) * 128 + address - 1);
  const std::string device = "/sys/dev/char/189:" + number;
  const std::string root_hub = "/sys/bus/usb/devices/usb" + std::to_string(bus_number);
  const std::string root_hub_interface = root_hub + "/" + std::to_string(bus_number) + "-0:1.0";
  utsname system{};
  uname(&system);
  unsigned major_release = 0, minor_release = 0;
  std::sscanf(system.release, "%u.%u", &major_release, &minor_release);
  char release[8];
  std::snprintf(release, sizeof release, "%02u%02u\n", major_release, minor_release);
  const AttributeCase cases[] = {
      {"/bMaxPacketSize0", "9\n"},  // as the descriptor has it: 2^9 bytes
      {"/dev", "189:" + number + "\n"},
      {"/ep_00/bEndpointAddress", "00\n"},
      {"/ep_00/bmAttributes", "00\n"},
      {"/ep_00/wMaxPacketSize", "0200\n"},
      {"/ep_00/type", "Control\n"},
      {"/ep_00/direction", "both\n"},
      {"/ep_00/interval", "0ms\n"},
  };
  for (const AttributeCase& c : cases) EXPECT_EQ(text_of(device + c.file), c.text) << c.file;
  EXPECT_TRUE(link_target(device + "/driver").ends_with("/bus/usb/drivers/usb")) << link_target(device + "/driver");
  // The board's interface has no endpoint of its own; endpoint 0 is the device's.
  const std::string name = link_target(device).substr(link_target(device).rfind('/') + 1);
  EXPECT_EQ(text_of(device + "/" + name + ":1.0/bNumEndpoints"), "00\n");
  EXPECT_EQ(access((device + "/" + name + ":1.0/ep_00").c_str(), F_OK), -1);
  EXPECT_EQ(text_of(root_hub + "/bcdDevice"), release) << "the kernel's version in BCD";
  EXPECT_EQ(text_of(root_hub_interface + "/ep_81/type"), "Interrupt\n");
  EXPECT_EQ(text_of(root_hub_interface + "/ep_81/interval"), "16ms\n") << "every 2^(8-1) SuperSpeed microframes";
  EXPECT_EQ(text_of(root_hub_interface + "/ep_81/direction"), "in\n");
}

// GET_DESCRIPTOR(device) through the node: its length, or -1 with errno.
int read_device_descriptor(const OpenNode& node) {
  uint8_t descriptor[18] = {};
  usbdevfs_ctrltransfer request{0x80, 0x06, 0x0100, 0, sizeof descriptor, 1000, descriptor};
  return ioctl(node.fd(), USBDEVFS_CONTROL, &request);
}

size_t entries_in(const char* folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

bool listed(const std::string& name) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status("/sys/bus/usb/devices/" + name));
}

// A station's runner sees thousands of boards come and go (more than the 50 descriptors
// that libumockdev-preload can follow). As the kernel frees an unplugged device's node,
// nothing of it stays once no program has it open; a program that still has it gets ENODEV
// there.
TEST_F(UsbfsNode, GoesWithItsBoardOnceNoProgramHasItOpen) {
  BoardModel& board = bus().plug_in({.name = "CYFLASH"}, "1-1.2");
  auto held = std::make_unique<OpenNode>(bus().device_node(board));
  size_t descriptors = 0, threads = 0;
  for (int time = 1; time <= 60; ++time) {
    SCOPED_TRACE("plugged in " + std::to_string(time) + " times");
    {
      const OpenNode node(bus().device_node(board));
      ASSERT_EQ(read_device_descriptor(node), 18) << std::strerror(errno);
    }
    bus().unplug(board);
    EXPECT_FALSE(listed("2-1.2") || listed("2-1.2:1.0")) << "its device and interface out of sysfs";
    ASSERT_EQ(read_device_descriptor(*held), -1) << "the node kept open past the unplug";
    EXPECT_EQ(errno, ENODEV);
    usbdevfs_connectinfo info{};
    EXPECT_EQ(ioctl(held->fd(), USBDEVFS_CONNECTINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(read_some(held->fd(), 18), std::vector<uint8_t>()) << "no descriptors to read";
    EXPECT_EQ(errno, ENODEV);
    held.reset();
    bus().plug_in_again(board, "1-1.2", [](BoardModel&) {});
    held = std::make_unique<OpenNode>(bus().device_node(board));
    if (time == 5) descriptors = entries_in("/proc/self/fd"), threads = entries_in("/proc/self/task");
  }
  EXPECT_EQ(read_device_descriptor(*held), 18) << std::strerror(errno);
  // The last two nodes' threads may or may not have ended yet; anything that grows with the
  // boards is a leak.
  EXPECT_LE(entries_in("/proc/self/fd"), descriptors + 2);
  EXPECT_LE(entries_in("/proc/self/task"), threads + 2);
}

}  // namespace
}  // namespace virtual_board
