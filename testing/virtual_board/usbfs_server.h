#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/virtual_board/control_setup.h"
#include "testing/virtual_board/sysfs_device.h"

namespace virtual_board {

// Answers one control transfer as the device on the node does (a board or a hub model).
using ControlHandler = std::function<TransferOutcome(const SetupPacket&, std::span<const uint8_t>)>;

// The device behind a node as the kernel keeps it for the node's ioctls: its address and
// speed, and who has interface 0 (a kernel driver, or usbfs for the open file that claimed it).
struct UsbfsDevice {
  ControlHandler answer;
  int address = 0;
  std::string speed;  // sysfs speed text
  std::string kernel_driver;  // the driver that binds to interface 0 when asked to ("hub"), or none
  std::mutex mutex;  // one device, possibly several open handles; guards what follows
  std::string interface_driver;  // bound to interface 0 now: kernel_driver, "usbfs" or none
  const void* claimant = nullptr;  // the open file whose claim usbfs holds
};

// Answers the usbfs ioctls that libusb sends to one emulated device node, passing control
// URBs, and the requests the kernel sends for some ioctls, to the device's handler.
//
// The program under test runs with libumockdev-preload, which forwards every ioctl on the
// node over a Unix socket at $UMOCKDEV_DIR/ioctl/<node> and lets the other side read and
// write its memory. This class serves that socket itself, with blocking I/O on its own
// threads, rather than through umockdev's GLib handler: a control transfer then costs
// about half the system calls and none of the main-loop wake-ups, which is what makes
// tens of thousands of transfers per second possible.
class UsbfsServer {
 public:
  // Listens at `socket_path` (its folder must exist) from construction on; `device` as
  // sysfs shows it, its interface bound to the hub driver when it is a hub.
  UsbfsServer(const SysfsDevice& device, ControlHandler answer, std::string socket_path);
  ~UsbfsServer();
  UsbfsServer(const UsbfsServer&) = delete;
  UsbfsServer& operator=(const UsbfsServer&) = delete;

  // The lock under which this server answers the device's transfers and claims: while it
  // is held, no transfer reaches the device.
  std::unique_lock<std::mutex> hold_device() { return std::unique_lock(device_.mutex); }

 private:
  void accept_connections();
  void serve(int connection);

  UsbfsDevice device_;
  std::string socket_path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace virtual_board
