#include "testing/virtual_board/virtual_bus.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "testing/virtual_board/sysfs_device.h"
#include "testing/virtual_board/usbfs_server.h"
#include "usb/port_path.h"

namespace virtual_board {

namespace {

// A bus that cannot be set up leaves every test meaningless: stop at once and say why.
void require(bool ok, const char* what, GError* error) {
  if (ok) return;
  std::fprintf(stderr, "virtual board: %s: %s\n", what, error ? error->message : "failed");
  std::abort();
}

BoardIdentity identity_named(std::string_view name) {
  return find_identity(name).value_or(BoardIdentity{std::string(name), 0, 0});
}

// A USB 3 hub of a common make; the updater never matches it.
const BoardIdentity kHub{"hub", 0x05E3, 0x0626};

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "virtual board: %s\n", what.c_str());
  std::abort();
}

}  // namespace

struct VirtualBus::Impl {
  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::deque<std::unique_ptr<BoardModel>> boards;
  std::deque<std::unique_ptr<UsbfsServer>> servers;
  std::map<int, int> last_address;   // per bus
  std::map<std::string, bool> ports;  // every device by port path: true for a hub
  std::map<const BoardModel*, BusPosition> positions;

  std::string root() const {
    gchar* path = umockdev_testbed_get_root_dir(testbed);
    std::string text = path;
    g_free(path);
    return text;
  }

  BusPosition position_at(int bus, std::string port) { return BusPosition{bus, ++last_address[bus], std::move(port)}; }

  // The hubs on the way are plugged in first.
  BusPosition place(std::string_view port) {
    if (port.empty()) {
      int bus = 1;
      while (last_address.count(bus)) ++bus;
      return place(std::to_string(bus) + "-1");
    }
    const auto path = usb::parse_port_path(port);
    if (!path) refuse("not a port path: " + std::string(port));
    if (ports.count(std::string(port))) refuse("port " + std::string(port) + " is taken");
    usb::PortPath hub{path->bus, {}};
    for (size_t depth = 1; depth < path->ports.size(); ++depth) {
      hub.ports.push_back(path->ports[depth - 1]);
      const std::string hub_port = usb::format_port_path(hub);
      const auto found = ports.find(hub_port);
      if (found == ports.end()) {
        add_device({kHub, "5000", position_at(hub.bus, hub_port), false, true});
      } else if (!found->second) {
        refuse("port " + std::string(port) + " is below the board at " + hub_port);
      }
    }
    return position_at(path->bus, std::string(port));
  }

  void add_device(const SysfsDevice& device) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed, sysfs_description(device).c_str(), &error);
    require(added, "adding a device to the testbed", error);
    ports[device.position.port] = device.hub;
  }
};

VirtualBus::VirtualBus() : impl_(std::make_unique<Impl>()) {
  // The preload library yields with usleep(0) after every ioctl; with the default 50 us
  // timer slack that pause can dominate a control transfer. The slack belongs to this
  // thread, which is the one that talks to the board in a test, and passes to the
  // children it starts (the runner's command), across exec too.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

VirtualBus::~VirtualBus() {
  impl_->servers.clear();  // before the boards they answer for, and before the testbed folder goes
  g_object_unref(impl_->testbed);
}

BoardModel& VirtualBus::add_board(const BoardConfig& config, std::string_view port) {
  BoardModel& model = *impl_->boards.emplace_back(std::make_unique<BoardModel>(config));
  const BusPosition position = impl_->place(port);

  // The ioctl socket goes first, so that the node answers as soon as libusb can see it.
  const std::filesystem::path socket = impl_->root() + "/ioctl" + virtual_board::device_node(position);
  std::filesystem::create_directories(socket.parent_path());
  impl_->servers.push_back(std::make_unique<UsbfsServer>(model, socket.string()));
  // umockdev connects every process that opens the node to this socket: only the node's
  // own mode may say who can open the board (see give_node_to).
  chmod(socket.c_str(), 0666);
  impl_->add_device({identity_named(config.name), config.speed, position});
  impl_->positions.emplace(&model, position);
  return model;
}

void VirtualBus::add_unopenable(std::string_view name, std::string_view speed, std::string_view port) {
  impl_->add_device({identity_named(name), std::string(speed), impl_->place(port), false});
}

std::string VirtualBus::device_node(const BoardModel& board) const {
  return virtual_board::device_node(impl_->positions.at(&board));
}

// Every process that watches for devices under umockdev binds a socket in the testbed's
// root, named after its descriptor number and left there when it ends: another user's
// process must be able to replace it, so the folder is not sticky as /tmp is.
bool VirtualBus::give_node_to(const BoardModel& board, uid_t user) {
  const std::string root = impl_->root();
  const std::string node = root + device_node(board);
  return chown(node.c_str(), user, static_cast<gid_t>(-1)) == 0 && chmod(node.c_str(), 0660) == 0 &&
         chmod(root.c_str(), 0777) == 0;
}

std::string VirtualBus::root_dir() const { return impl_->root(); }

void* VirtualBus::testbed() const { return impl_->testbed; }

}  // namespace virtual_board
