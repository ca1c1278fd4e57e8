/*
 * Sends one small request to a virtual board under different conditions and checks both the
 * returned code and the loss stored for the handle. Asking again after a failure shows whether the
 * link still works, and the length of the board's transcript shows whether the request was sent at
 * all.
 */
#include "usb/control_request.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/virtual_board/virtual_board_test.h"
#include "usb/link_state.h"

namespace {

using virtual_board::FaultKind;
using virtual_board::FaultRule;

constexpr std::uint8_t vendor_in = 0xC0;
constexpr std::uint8_t system_id_request = 0x72;

class ControlRequestTest : public virtual_board::VirtualBoardTest {
protected:
    int ask_system_id() {
        unsigned char answer[2] = {};
        // A full answer returns 2, the size of the buffer. No limit is passed, so the process-wide
        // one applies and a test can shorten it.
        return usb::control_transfer(handle(), vendor_in, system_id_request, 0, 0, answer, sizeof answer);
    }
};

TEST_F(ControlRequestTest, AnsweredRequestLeavesTheLinkUp) {
    EXPECT_EQ(ask_system_id(), 2);
    EXPECT_EQ(usb::link_loss(handle()), usb::LinkLoss::none);
}

TEST_F(ControlRequestTest, FailureThatIsNotALossLeavesTheLinkUp) {
    board().add_fault(FaultRule{.request = system_id_request, .kind = FaultKind::stall});
    EXPECT_EQ(ask_system_id(), LIBUSB_ERROR_PIPE);
    EXPECT_FALSE(usb::link_lost(handle()));
    // Had the stall been stored as a loss, this call would return an error without sending.
    EXPECT_EQ(ask_system_id(), 2);
}

TEST_F(ControlRequestTest, UnansweredRequestEndsAtItsLimitAndNothingMoreIsSent) {
    board().add_fault(FaultRule{.request = system_id_request, .kind = FaultKind::timeout});
    usb::set_request_timeout_ms(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_system_id(), LIBUSB_ERROR_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit outlives the test, so it is put back for those that run after it.
    usb::set_request_timeout_ms(5000);
    // The bounds are loose around 200 ms: the lower one shows that the call really waited, the
    // upper one that the 5 s default was not in force.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(usb::link_loss(handle()), usb::LinkLoss::no_answer);

    EXPECT_EQ(ask_system_id(), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(board().transcript().size(), 1u);
}

TEST_F(ControlRequestTest, GoneBoardIsLostForGood) {
    // The board answers one request and is gone for the next.
    board().set_gone_after(1);
    EXPECT_EQ(ask_system_id(), 2);
    EXPECT_EQ(ask_system_id(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb::link_loss(handle()), usb::LinkLoss::unplugged);
    const auto sent = board().transcript().size();
    EXPECT_EQ(ask_system_id(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(board().transcript().size(), sent);
}

TEST_F(ControlRequestTest, FirstLossIsKeptAndClosingForgetsIt) {
    usb::mark_link_lost(handle(), usb::LinkLoss::flash_busy);
    usb::mark_link_lost(handle(), usb::LinkLoss::unplugged);
    EXPECT_EQ(usb::link_loss(handle()), usb::LinkLoss::flash_busy);
    EXPECT_STREQ(usb::describe(usb::link_loss(handle())), "the flash stayed busy");
    usb::forget_link(handle());
    // With the entry still there this would be LIBUSB_ERROR_IO, the code for flash_busy.
    EXPECT_EQ(ask_system_id(), 2);
}

}  // namespace
