#include "usb/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace {

void (*handler_of(int signal_number))(int) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

TEST(StopRequest, ASignalAsksOnlyWhileTheHandlersLive) {
    ::signal(SIGHUP, SIG_IGN);
    EXPECT_FALSE(usb::stop_requested());
    {
        const usb::StopOnSignals stop_on_signals;
        EXPECT_FALSE(usb::stop_requested());
        ::raise(SIGHUP);
        EXPECT_TRUE(usb::stop_requested());
        EXPECT_EQ(usb::stop_signal(), SIGHUP);
        EXPECT_EQ(usb::stop_exit_status(), 129);
        EXPECT_STREQ(usb::signal_name(usb::stop_signal()), "SIGHUP");
    }
    // What the program had before, and no request left for the library's later users.
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_FALSE(usb::stop_requested());
    ::signal(SIGHUP, SIG_DFL);
}

// A second signal does not wait for the block: the process ends with its status.
TEST(StopRequest, ASecondSignalEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            const usb::StopOnSignals stop_on_signals;
            ::raise(SIGTERM);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "");
}

}  // namespace
