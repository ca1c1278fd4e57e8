#include "testing/virtual_board/virtual_bus.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "testing/virtual_board/hub_model.h"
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

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "virtual board: %s\n", what.c_str());
  std::abort();
}

// USB hubs of a common make with the most ports a SuperSpeed hub may have, 15, so that any
// port path fits; the updater never matches them.
DeviceDescriptors external_hub(const std::string& speed) {
  const bool usb3 = is_superspeed(speed);
  const BoardIdentity identity{"hub", 0x05E3, static_cast<uint16_t>(usb3 ? 0x0626 : 0x0610)};
  return hub_descriptors(identity, speed, {"GenesysLogic", usb3 ? "USB3.1 Hub" : "USB2.1 Hub", ""}, 0x0100, 15);
}

// A root hub as Linux makes it: the Linux Foundation's identifiers, 2.0 or 3.0 root hub,
// the kernel's version as its release, its host controller in the strings.
DeviceDescriptors root_hub(int bus, const std::string& speed) {
  utsname system{};
  uname(&system);
  unsigned major = 0, minor = 0;
  std::sscanf(system.release, "%u.%u", &major, &minor);
  const BoardIdentity identity{"root hub", 0x1D6B, static_cast<uint16_t>(is_superspeed(speed) ? 0x0003 : 0x0002)};
  const DeviceStrings strings{std::string("Linux ") + system.release + " vhci_hcd", "USB/IP Virtual Host Controller",
                              "vhci_hcd." + std::to_string(bus - 1)};
  const auto bcd = [](unsigned value) { return (value / 10 % 10) << 4 | value % 10; };  // 6.18: 0x0618
  return hub_descriptors(identity, speed, strings, static_cast<uint16_t>(bcd(major) << 8 | bcd(minor)), 8);
}

// A testbed is some two hundred files, made and removed again for every run of the runner;
// on a disk each removal can take milliseconds, so the testbed goes into memory (/dev/shm)
// unless TMPDIR names a place. GLib reads TMPDIR once, at its first use: the variable is set
// for that moment only, and the commands started later keep their own environment.
UMockdevTestbed* new_testbed() {
  static const bool placed_in_memory = [] {
    const char* chosen = std::getenv("TMPDIR");
    if ((chosen && *chosen) || access("/dev/shm", W_OK) != 0) return false;
    setenv("TMPDIR", "/dev/shm", 1);
    g_get_tmp_dir();
    unsetenv("TMPDIR");
    return true;
  }();
  (void)placed_in_memory;
  return umockdev_testbed_new();
}

}  // namespace

struct VirtualBus::Impl {
  UMockdevTestbed* testbed = new_testbed();
  std::deque<std::unique_ptr<BoardModel>> boards;
  std::deque<std::unique_ptr<HubModel>> hubs;
  std::deque<std::unique_ptr<UsbfsServer>> servers;  // the hubs'
  std::map<int, int> last_address;         // per bus
  std::map<std::string, HubModel*> ports;  // every device by port path (usbB for a root hub): its hub model, or null
  std::map<const BoardModel*, BusPosition> positions;
  // Each board's lock, the same for every node it has over its life.
  std::map<const BoardModel*, std::shared_ptr<std::mutex>> board_locks;
  std::map<const BoardModel*, std::unique_ptr<UsbfsServer>> board_servers;  // of the boards on the bus
  // Nodes of boards unplugged that a program still has open: each answers ENODEV until it is
  // closed, and goes at the next unplug after that. As the kernel frees a node, so that a
  // runner that sees thousands of boards come and go holds only what is on the bus.
  std::vector<std::unique_ptr<UsbfsServer>> unplugged;

  std::string root() const {
    gchar* path = umockdev_testbed_get_root_dir(testbed);
    std::string text = path;
    g_free(path);
    return text;
  }

  // Both buses of the controller that `bus` belongs to, USB 2 first as the kernel registers
  // them, unless they are there.
  void add_bus(int bus, std::string_view speed) {
    const int controller = controller_of_bus(bus);
    const int usb2 = bus_for_speed(controller, "480"), usb3 = bus_for_speed(controller, "5000");
    if (last_address.count(usb2)) return;
    add_description(host_controller_description(usb2));
    const std::string superspeed = is_superspeed(std::string(speed)) ? std::string(speed) : "5000";
    for (const auto& [side, side_speed] : {std::pair{usb2, std::string("480")}, std::pair{usb3, superspeed}}) {
      last_address[side] = 1;
      plug_hub(root_hub(side, side_speed), {side, 1, root_hub_name(side)}, side_speed);
    }
  }

  // A port path names a physical port: its bus says which controller, and the device
  // enumerates on that controller's bus for its speed. The root hubs and the hubs on the way
  // are plugged in first.
  BusPosition place(std::string_view port, std::string_view speed) {
    if (port.empty()) {
      int bus = 1;
      while (last_address.count(bus)) bus += 2;
      return place(std::to_string(bus) + "-1", speed);
    }
    auto path = usb::parse_port_path(port);
    if (!path || path->ports.empty()) refuse("not a port path: " + std::string(port));
    path->bus = static_cast<uint8_t>(bus_for_speed(controller_of_bus(path->bus), std::string(speed)));
    usb::PortPath other_side = *path;
    other_side.bus = static_cast<uint8_t>(peer_bus(path->bus));
    const std::string side = usb::format_port_path(*path);
    if (ports.count(side) || ports.count(usb::format_port_path(other_side))) {
      refuse("port " + std::string(port) + " is taken");
    }
    HubModel* parent = hubs_to(side, speed);
    parent->connect(path->ports.back(), std::string(speed));
    return position_at(path->bus, side);
  }

  // The hub that `port` hangs from on its bus, plugged in with both buses and both halves of
  // each hub above it unless they are there: a USB 3 hub is a USB 2 hub and a SuperSpeed hub
  // behind one connector, with the same port numbers.
  HubModel* hubs_to(std::string_view port, std::string_view speed) {
    const auto path = usb::parse_port_path(port);
    if (!path || path->ports.empty()) refuse("not a port path: " + std::string(port));
    add_bus(path->bus, speed);
    HubModel* parent = nullptr;
    for (const int bus : {static_cast<int>(path->bus), peer_bus(path->bus)}) {
      HubModel* hub = hubs_on_bus(bus, *path);
      if (bus == path->bus) parent = hub;
    }
    return parent;
  }

  HubModel* hubs_on_bus(int bus, const usb::PortPath& path) {
    HubModel* parent = ports[root_hub_name(bus)];
    const std::string speed_of_hubs = parent->descriptors().device[3] >= 3 ? "5000" : "480";
    usb::PortPath hub{static_cast<uint8_t>(bus), {}};
    for (size_t depth = 1; depth < path.ports.size(); ++depth) {
      hub.ports.push_back(path.ports[depth - 1]);
      const std::string hub_port = usb::format_port_path(hub);
      const auto found = ports.find(hub_port);
      if (found == ports.end()) {
        usb::PortPath peer = hub;
        peer.bus = static_cast<uint8_t>(peer_bus(bus));
        const auto other_side = ports.find(usb::format_port_path(peer));
        if (other_side != ports.end() && !other_side->second) below_board(path, other_side->first);
        parent->connect(hub.ports.back(), speed_of_hubs);
        parent = plug_hub(external_hub(speed_of_hubs), position_at(hub.bus, hub_port), speed_of_hubs);
      } else if (!found->second) {
        below_board(path, hub_port);
      } else {
        parent = found->second;
      }
    }
    return parent;
  }

  [[noreturn]] static void below_board(const usb::PortPath& path, const std::string& board) {
    refuse("port " + usb::format_port_path(path) + " is below the board at " + board);
  }

  BusPosition position_at(int bus, std::string port) { return BusPosition{bus, ++last_address[bus], std::move(port)}; }

  HubModel* plug_hub(DeviceDescriptors descriptors, const BusPosition& position, const std::string& speed) {
    HubModel* hub = hubs.emplace_back(std::make_unique<HubModel>(descriptors, speed)).get();
    const SysfsDevice device{std::move(descriptors), speed, position};
    servers.push_back(serve(device, [hub](const SetupPacket& setup, std::span<const uint8_t> data) {
      return hub->control_transfer(setup, data);
    }));
    add_device(device, hub);
    return hub;
  }

  // The ioctl socket goes first, so that the node answers as soon as libusb can see it.
  std::unique_ptr<UsbfsServer> serve(const SysfsDevice& device, ControlHandler answer,
                                     std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>()) {
    const std::filesystem::path socket = root() + "/ioctl" + virtual_board::device_node(device.position);
    std::filesystem::create_directories(socket.parent_path());
    auto server = std::make_unique<UsbfsServer>(device, std::move(answer), socket.string(), std::move(lock));
    // umockdev connects every process that opens the node to this socket: only the node's
    // own mode may say who can open the device (see give_node_to).
    chmod(socket.c_str(), 0666);
    return server;
  }

  void add_device(const SysfsDevice& device, HubModel* hub = nullptr) {
    add_description(sysfs_description(device));
    add_description(sysfs_interface_description(device));
    ports[device.position.port] = hub;
  }

  // The device's folder and its interface's, as uevents and umockdev name them.
  static std::vector<std::string> sysfs_folders(const BusPosition& position) {
    const std::string device = "/sys" + sysfs_path(position.port);
    return {device, device + "/" + position.port + ":1.0"};
  }

  void announce(const BusPosition& position, const char* action) {
    for (const std::string& folder : sysfs_folders(position)) umockdev_testbed_uevent(testbed, folder.c_str(), action);
  }

  // umockdev_testbed_remove_device first reads the folder's `dev` attribute, which an
  // interface has not; and libumockdev-preload, in this process when it sends uevents, keeps
  // a socket and one of its 50 descriptor slots for every failed open of a path below /dev,
  // where the testbed is (/dev/shm), until it aborts. So the interface goes with the
  // device's folder, and only its link in the bus's list is this code's to take away.
  void remove_from_testbed(const BusPosition& position) {
    const std::vector<std::string> folders = sysfs_folders(position);
    const std::string interface = folders.back().substr(folders.back().rfind('/') + 1);
    unlink((root() + "/sys/bus/usb/devices/" + interface).c_str());
    umockdev_testbed_remove_device(testbed, folders.front().c_str());
  }

  void unplug(const BoardModel& board) {
    const auto server = board_servers.find(&board);
    if (server == board_servers.end()) return;  // not on the bus
    const BusPosition& position = positions.at(&board);
    announce(position, "remove");
    remove_from_testbed(position);
    ports.erase(position.port);
    const size_t dot = position.port.rfind('.');
    const std::string parent = dot == std::string::npos ? root_hub_name(position.bus) : position.port.substr(0, dot);
    ports.at(parent)->disconnect(usb::parse_port_path(position.port)->ports.back());
    server->second->unplug();
    unplugged.push_back(std::move(server->second));
    board_servers.erase(server);
    std::erase_if(unplugged, [](const std::unique_ptr<UsbfsServer>& old) { return !old->in_use(); });
  }

  std::shared_ptr<std::mutex>& lock_of(const BoardModel& model) {
    std::shared_ptr<std::mutex>& lock = board_locks[&model];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  }

  // Gives the board a node and a place in sysfs at `port`.
  void attach(BoardModel& model, std::string_view port) {
    const SysfsDevice device{model.descriptors(), model.config().speed, place(port, model.config().speed)};
    board_servers[&model] = serve(
        device, [&model](const SetupPacket& setup, std::span<const uint8_t> data) { return model.control_transfer(setup, data); },
        lock_of(model));
    add_device(device);
    positions[&model] = device.position;
  }

  BusPosition add_unopenable(std::string_view name, std::string_view speed, std::string_view port) {
    const std::string text(speed);
    const BoardIdentity identity = identity_named(name);
    const BusPosition position = place(port, speed);
    add_device({board_descriptors(identity, text, default_strings(identity.name)), text, position, false});
    return position;
  }

  void add_description(const std::string& description) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed, description.c_str(), &error);
    require(added, "adding a device to the testbed", error);
  }
};

VirtualBus::VirtualBus() : impl_(std::make_unique<Impl>()) {
  // The preload library yields with usleep(0) after every ioctl; with the default 50 us
  // timer slack that pause can dominate a control transfer where it still sleeps (a
  // program under libumockdev-preload alone: the runner's command and a program with a
  // bus take preload_pause.cc's usleep, which ends it at once). The
  // slack belongs to this thread, which is the one that talks to the board in a test,
  // and passes to the children it starts (the runner's command), across exec too.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

VirtualBus::~VirtualBus() {
  // Before the boards they answer for, and before the testbed folder goes.
  impl_->unplugged.clear();
  impl_->board_servers.clear();
  impl_->servers.clear();
  g_object_unref(impl_->testbed);
}

BoardModel& VirtualBus::add_board(const BoardConfig& config, std::string_view port) {
  BoardModel& model = *impl_->boards.emplace_back(std::make_unique<BoardModel>(config));
  impl_->attach(model, port);
  return model;
}

std::unique_lock<std::mutex> VirtualBus::hold(const BoardModel& board) {
  return std::unique_lock(*impl_->board_locks.at(&board));
}

void VirtualBus::prepare_port(std::string_view port, std::string_view speed) { impl_->hubs_to(port, speed); }

BoardModel& VirtualBus::plug_in(const BoardConfig& config, std::string_view port,
                                const std::function<void(BoardModel&)>& prepare) {
  // Ready before it has a node: what it shows in sysfs may follow from what prepare loads
  // (a board that boots from its flash).
  BoardModel& board = *impl_->boards.emplace_back(std::make_unique<BoardModel>(config));
  if (prepare) prepare(board);
  impl_->attach(board, port);
  impl_->announce(impl_->positions.at(&board), "add");
  return board;
}

void VirtualBus::plug_in_again(BoardModel& board, std::string_view port,
                               const std::function<void(BoardModel&)>& start) {
  {
    // Its last node no longer reaches it, but a program of the runner may look at it.
    const auto held = hold(board);
    start(board);
  }
  impl_->attach(board, port);
  impl_->announce(impl_->positions.at(&board), "add");
}

void VirtualBus::unplug(const BoardModel& board) { impl_->unplug(board); }

void VirtualBus::add_unopenable(std::string_view name, std::string_view speed, std::string_view port) {
  impl_->add_unopenable(name, speed, port);
}

void VirtualBus::plug_in_unopenable(std::string_view name, std::string_view speed, std::string_view port) {
  impl_->announce(impl_->add_unopenable(name, speed, port), "add");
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
void VirtualBus::add_bus(int bus, std::string_view speed) { impl_->add_bus(bus, speed); }

std::string VirtualBus::root_dir() const { return impl_->root(); }

void* VirtualBus::testbed() const { return impl_->testbed; }

}  // namespace virtual_board
