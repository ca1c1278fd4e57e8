#include "testing/virtual_board/virtual_bus.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "testing/virtual_board/sysfs_device.h"
#include "testing/virtual_board/usbfs_endpoint.h"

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
  std::deque<std::unique_ptr<UsbfsEndpoint>> endpoints;
  int next_bus = 1;

  BusPosition next_position() { return BusPosition{next_bus++, 1}; }

  void add_device(const BoardIdentity& identity, const std::string& speed, BusPosition position, bool with_node) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(
        testbed, sysfs_description(identity, speed, position, with_node).c_str(), &error);
    require(added, "adding a device to the testbed", error);
  }
};

VirtualBus::VirtualBus() : impl_(std::make_unique<Impl>()) {}

VirtualBus::~VirtualBus() {
  // The testbed first: it ends the worker thread that calls into the endpoints.
  g_object_unref(impl_->testbed);
}

BoardModel& VirtualBus::add_board(const BoardConfig& config) {
  BoardModel& model = *impl_->boards.emplace_back(std::make_unique<BoardModel>(config));
  UsbfsEndpoint& endpoint = *impl_->endpoints.emplace_back(std::make_unique<UsbfsEndpoint>(model));
  const BusPosition position = impl_->next_position();

  // The handler goes first, so that the node answers as soon as libusb can see it.
  GError* error = nullptr;
  const bool attached =
      umockdev_testbed_attach_ioctl(impl_->testbed, device_node(position).c_str(), endpoint.handler(), &error);
  require(attached, "attaching the usbfs handler", error);
  impl_->add_device(identity_named(config.name), config.speed, position, true);
  return model;
}

void VirtualBus::add_unopenable(std::string_view name, std::string_view speed) {
  impl_->add_device(identity_named(name), std::string(speed), impl_->next_position(), false);
}

std::string VirtualBus::root_dir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string path = root;
  g_free(root);
  return path;
}

void* VirtualBus::testbed() const { return impl_->testbed; }

}  // namespace virtual_board
