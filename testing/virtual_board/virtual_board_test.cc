/*
 * Builds the emulated bus, its board and a libusb session on first use: each accessor runs start()
 * first, so config_ reaches the bus only then, and TearDown() undoes whatever was set up.
 */
#include "testing/virtual_board/virtual_board_test.h"

#include "usb/link_state.h"

namespace virtual_board {

void VirtualBoardTest::start() {
  // Set before the steps that can fail, so a failed ASSERT is not retried: later calls return
  // here, and handle() can then give null.
  if (bus_) return;
  bus_ = std::make_unique<VirtualBus>();
  board_ = &bus_->add_board(config_);
  ASSERT_EQ(libusb_init(&context_), 0) << "libusb_init on the virtual bus";
  const BoardIdentity identity = board_->identity();
  handle_ = libusb_open_device_with_vid_pid(context_, identity.vendor_id, identity.product_id);
  ASSERT_NE(handle_, nullptr) << "opening the virtual " << config_.name << " board";
}

void VirtualBoardTest::TearDown() {
  if (handle_) {
    // The next test's handle may get the same address: it must not inherit a lost link.
    usb::forget_link(handle_);
    // libusb wants handles closed before libusb_exit(); the bus outlives both.
    libusb_close(handle_);
  }
  if (context_) libusb_exit(context_);
  handle_ = nullptr;
  context_ = nullptr;
  board_ = nullptr;
  // board_ points into the bus, so it is cleared first; an empty bus_ lets start() build afresh.
  bus_.reset();
}

BoardModel& VirtualBoardTest::board() {
  start();
  return *board_;
}

libusb_context* VirtualBoardTest::context() {
  start();
  return context_;
}

libusb_device_handle* VirtualBoardTest::handle() {
  start();
  return handle_;
}

VirtualBus& VirtualBoardTest::bus() {
  start();
  return *bus_;
}

}  // namespace virtual_board
