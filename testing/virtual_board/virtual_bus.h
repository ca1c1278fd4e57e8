#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "testing/virtual_board/board_model.h"

namespace virtual_board {

// A private emulated USB bus: a umockdev testbed whose usbfs device nodes are answered by
// board models. Creating one points this process's UMOCKDEV_DIR at it, so libusb contexts
// created afterwards (in a process running with libumockdev-preload, e.g. under
// umockdev-wrapper) enumerate exactly the devices added here. One bus per process at a time.
// Transfers are answered on the bus's own threads (one per open device node) while the
// caller blocks in libusb, in this process or in a child started with the bus's environment.
class VirtualBus {
 public:
  VirtualBus();
  ~VirtualBus();
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  // Plugs in a board; the model lives as long as the bus. Add boards before libusb_init.
  // `port` names a physical port as a port path ("1-1.2"): its bus says which host
  // controller (controller k has the USB 2 bus 2k-1 and the SuperSpeed bus 2k, as Linux
  // numbers an xHCI host's buses), and the board enumerates on that controller's bus for its
  // speed, under the same port numbers: a SuperSpeed board at "1-1.2" is 2-1.2, a high-speed
  // one at "2-1.2" is 1-1.2. Both root hubs and both halves of each hub on the way ("1-1" and
  // "2-1") are plugged in with it, and libusb_get_port_numbers walks up through them. Without
  // a port the board gets a controller of its own, at its port 1; so give the boards with a
  // port first. A port that is taken (on either side), or below a board, aborts.
  BoardModel& add_board(const BoardConfig& config = {}, std::string_view port = {});

  // A table device that is listed in sysfs but has no device node: libusb sees it in the
  // device list and cannot open it (LIBUSB_ERROR_NO_DEVICE), as with a board the user has
  // no access rights to. `port` as for add_board.
  void add_unopenable(std::string_view name, std::string_view speed = "5000", std::string_view port = {});

  // The board, for as long as the returned lock is held, kept from the bus's threads: they
  // answer its transfers under this lock. Hold it to change or read a board that programs
  // may be using.
  std::unique_lock<std::mutex> hold(const BoardModel& board);

  // The usbfs node of a board of this bus, as the process sees it under the bus
  // ("/dev/bus/usb/BBB/DDD").
  std::string device_node(const BoardModel& board) const;

  // Gives the board's device node to `user`, mode 0660, as the udev rule leaves it for the
  // user at the machine's seat: that user may open the board, any other user but root may
  // not (libusb: LIBUSB_ERROR_ACCESS). Opens the bus to other users, so that they may list
  // its devices. False when the node cannot change hands (only root may give it).
  bool give_node_to(const BoardModel& board, uid_t user);
  // Devices that come and go while a program watches the bus (libusb through its udev
  // monitor): each takes the kernel's "add" or "remove" uevent. Call them from one thread.
  //
  // The buses and the hubs on the way to `port` (on the side of `speed`, and their other
  // halves), plugged in before the program starts, for a board that plug_in brings later:
  // libusb places a device it hears of below its parent, which it must know already.
  void prepare_port(std::string_view port, std::string_view speed = "5000");
  // add_board at `port`, then its "add" uevent. The board gets the next address on its bus,
  // so a board that comes back at the port of one that left has a new device node.
  // `prepare` (faults, flash contents; power_on for a board that boots from its flash) runs
  // before the board has a node, so that no program sees it before it is ready and sysfs
  // shows what it runs then.
  BoardModel& plug_in(const BoardConfig& config, std::string_view port,
                      const std::function<void(BoardModel&)>& prepare = {});
  // A board that was on the bus and is no more (unplugged, or gone by itself) plugged in at
  // `port` again, with its memories, as a real board is: `start` (e.g. power_on) runs first,
  // with the board kept from the bus's threads, then it gets the next address on its bus and
  // its "add" uevent. Programs that still have its old node open get -ENODEV there.
  void plug_in_again(BoardModel& board, std::string_view port, const std::function<void(BoardModel&)>& start);
  // add_unopenable at `port`, then its "add" uevent.
  void plug_in_unopenable(std::string_view name, std::string_view speed, std::string_view port);
  // The board's "remove" uevent, then its sysfs folders and node go and its hub's port is
  // empty. The model stays, with what it was told: its transcript, flash and RAM. A program
  // that still has the node open gets ENODEV there; the node's threads and descriptors go
  // once it closes it.
  void unplug(const BoardModel& board);

  // The controller of bus `bus`, its two root hubs (the SuperSpeed one at `speed`) and nothing
  // on them, unless it is there already: what an empty machine shows, and where devices
  // plugged in later appear.
  void add_bus(int bus, std::string_view speed = "5000");

  // The testbed's root directory (the value of UMOCKDEV_DIR for child processes).
  std::string root_dir() const;

  // The umockdev testbed, for anything not covered here (a UMockdevTestbed*). Do not attach
  // ioctl handlers to the boards' nodes: the bus serves those itself.
  void* testbed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace virtual_board
