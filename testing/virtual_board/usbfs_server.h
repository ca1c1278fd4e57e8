#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/virtual_board/board_model.h"

namespace virtual_board {

// Answers the usbfs ioctls that libusb sends to one emulated device node, passing control
// URBs to a board model.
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
  UsbfsServer(BoardModel& model, std::string socket_path);
  ~UsbfsServer();
  UsbfsServer(const UsbfsServer&) = delete;
  UsbfsServer& operator=(const UsbfsServer&) = delete;

 private:
  void accept_connections();
  void serve(int connection);

  BoardModel& model_;
  std::mutex model_mutex_;  // one model, possibly several open handles
  std::string socket_path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace virtual_board
