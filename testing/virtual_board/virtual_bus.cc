#include "testing/virtual_board/virtual_bus.h"

#include <sys/prctl.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "testing/virtual_board/sysfs_device.h"
#include "testing/virtual_board/usbfs_server.h"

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

}  // namespace

struct VirtualBus::Impl {
  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::deque<std::unique_ptr<BoardModel>> boards;
  std::deque<std::unique_ptr<UsbfsServer>> servers;
  int next_bus = 1;

  std::string root() const {
    gchar* path = umockdev_testbed_get_root_dir(testbed);
    std::string text = path;
    g_free(path);
    return text;
  }

  BusPosition next_position() { return BusPosition{next_bus++, 1}; }

  void add_device(const BoardIdentity& identity, const std::string& speed, BusPosition position, bool with_node) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(
        testbed, sysfs_description(identity, speed, position, with_node).c_str(), &error);
    require(added, "adding a device to the testbed", error);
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

BoardModel& VirtualBus::add_board(const BoardConfig& config) {
  BoardModel& model = *impl_->boards.emplace_back(std::make_unique<BoardModel>(config));
  const BusPosition position = impl_->next_position();

  // The ioctl socket goes first, so that the node answers as soon as libusb can see it.
  const std::filesystem::path socket = impl_->root() + "/ioctl" + device_node(position);
  std::filesystem::create_directories(socket.parent_path());
  impl_->servers.push_back(std::make_unique<UsbfsServer>(model, socket.string()));
  impl_->add_device(identity_named(config.name), config.speed, position, true);
  return model;
}

void VirtualBus::add_unopenable(std::string_view name, std::string_view speed) {
  impl_->add_device(identity_named(name), std::string(speed), impl_->next_position(), false);
}

std::string VirtualBus::root_dir() const { return impl_->root(); }

void* VirtualBus::testbed() const { return impl_->testbed; }

}  // namespace virtual_board
