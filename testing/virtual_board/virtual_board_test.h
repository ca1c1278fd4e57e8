#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>

#include "testing/virtual_board/board_model.h"
#include "testing/virtual_board/virtual_bus.h"

namespace virtual_board {

// GoogleTest fixture: one emulated board on a private bus, a libusb context and an open
// handle to the board. Register the test with lumora_add_test(... EMULATED).
//
//   TEST_F(VirtualBoardTest, ReadsSystemId) {
//     config().system_id = 0x23;               // before the first board()/handle()/context()
//     unsigned char id[2];
//     ASSERT_EQ(libusb_control_transfer(handle(), 0xC0, 0x72, 0, 0, id, 2, 0), 2);
//     EXPECT_EQ(board().transcript().size(), 1u);
//   }
//
// The board starts on the first call of start(), board(), context() or handle(); name and
// speed are fixed from then on, every other setting can still change through board().
// Everything is torn down after the test.
class VirtualBoardTest : public ::testing::Test {
 protected:
  void TearDown() override;

  BoardConfig& config() { return config_; }
  void start();

  BoardModel& board();
  libusb_context* context();
  libusb_device_handle* handle();
  VirtualBus& bus();

 private:
  BoardConfig config_;
  std::unique_ptr<VirtualBus> bus_;
  BoardModel* board_ = nullptr;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

// For discovery tests that let product code call libusb_init itself: a bare bus, to be
// filled with add_board()/add_unopenable() in the test body.
//
//   TEST_F(VirtualBusTest, RefusesTwoBoards) {
//     bus().add_board({.name = "CYBOOT", .speed = "480"});
//     bus().add_board({.name = "HOLM"});
//     ... product code ...
//   }
class VirtualBusTest : public ::testing::Test {
 protected:
  VirtualBus& bus() { return bus_; }

 private:
  VirtualBus bus_;
};

}  // namespace virtual_board
