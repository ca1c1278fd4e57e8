#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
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
  // One device, possibly several open handles, possibly several nodes over its life (a board
  // plugged in again): guards the device's answers and what follows.
  std::shared_ptr<std::mutex> mutex;
  std::atomic<bool> gone = false;  // unplugged: set under `mutex`, every ioctl but reap is ENODEV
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
  // sysfs shows it, its interface bound to the hub driver when it is a hub. `answer` runs
  // under `device_lock`.
  UsbfsServer(const SysfsDevice& device, ControlHandler answer, std::string socket_path,
              std::shared_ptr<std::mutex> device_lock = std::make_shared<std::mutex>());
  ~UsbfsServer();
  UsbfsServer(const UsbfsServer&) = delete;
  UsbfsServer& operator=(const UsbfsServer&) = delete;

  // The device is unplugged, as the kernel frees its node: the socket goes, nothing more
  // connects, the device's handler is not called again, and every open file gets ENODEV
  // from then on (a completed URB may still be reaped), until the program closes it.
  void unplug();
  // Whether a program still has the node open; joins the threads of those that closed it.
  bool in_use();

 private:
  struct Connection {
    int fd;
    std::thread thread;
    bool ended = false;  // the program closed the node; fd closed
  };

  void stop_listening();
  void accept_connections();
  bool accept_one();
  void serve(Connection& connection);
  void join_ended();  // under connections_mutex_

  UsbfsDevice device_;
  std::string socket_path_;
  int listener_ = -1;
  int wake_ = -1;  // written to end the acceptor
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
};

}  // namespace virtual_board
