#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/virtual_board/control_setup.h"

namespace virtual_board {

// Answers one control transfer as the device on the node does (a board or a hub model).
using ControlHandler = std::function<TransferOutcome(const SetupPacket&, std::span<const uint8_t>)>;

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
  // Listens at `socket_path` (its folder must exist) from construction on.
  UsbfsServer(ControlHandler device, std::string socket_path);
  ~UsbfsServer();
  UsbfsServer(const UsbfsServer&) = delete;
  UsbfsServer& operator=(const UsbfsServer&) = delete;

 private:
  void accept_connections();
  void serve(int connection);

  ControlHandler device_;
  std::mutex device_mutex_;  // one device, possibly several open handles
  std::string socket_path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace virtual_board
