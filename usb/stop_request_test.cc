#include "usb/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

void (*handler_of(int signal_number))(int) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

void handler_before(int) {}

TEST(StopRequest, ASignalAsksOnlyWhileTheHandlersLive) {
    ::signal(SIGHUP, handler_before);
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
    EXPECT_EQ(handler_of(SIGHUP), handler_before);
    EXPECT_FALSE(usb::stop_requested());
    ::signal(SIGHUP, SIG_DFL);
}

// nohup, or a script's `trap '' INT`: the run was told to ignore it.
TEST(StopRequest, ASignalIgnoredAtTheStartStaysIgnored) {
    ::signal(SIGINT, SIG_IGN);
    {
        const usb::StopOnSignals stop_on_signals;
        EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
        ::raise(SIGINT);
        EXPECT_FALSE(usb::stop_requested());
        ::raise(SIGTERM);
        EXPECT_EQ(usb::stop_signal(), SIGTERM);
    }
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    ::signal(SIGINT, SIG_DFL);
}

// One stop delivered twice (a process group and a wrapper in it that passes the
// signal on), or a second stop signal soon after the first: the same request.
TEST(StopRequest, AnotherSignalWithinTheRepeatTimeIsTheSameRequest) {
    ::signal(SIGHUP, SIG_DFL);
    const usb::StopOnSignals stop_on_signals;
    ::raise(SIGTERM);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    EXPECT_EQ(usb::stop_signal(), SIGTERM);
}

// A second signal after the repeat time does not wait for the block: the process
// ends with its status, says so, and takes the file named to it.
TEST(StopRequest, ASignalAfterTheRepeatTimeEndsTheProcessAtOnce) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("stop_request_test." + std::to_string(::getpid()));
    std::ofstream(file) << "partial";
    EXPECT_EXIT(
        {
            usb::set_signal_repeat_ms(1);
            usb::remove_on_forced_stop(file.string());
            ::signal(SIGINT, SIG_DFL);
            const usb::StopOnSignals stop_on_signals;
            ::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::raise(SIGINT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130),
        "^Stopped at once by a second SIGINT: the block or request in progress is unfinished; run the same "
        "command again\n$");
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove(file);
}

// The file is named only while it is unfinished.
TEST(StopRequest, AForcedStopKeepsAFileNoLongerNamed) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("stop_request_kept." + std::to_string(::getpid()));
    std::ofstream(file) << "whole";
    EXPECT_EXIT(
        {
            usb::set_signal_repeat_ms(1);
            usb::remove_on_forced_stop(file.string());
            usb::remove_on_forced_stop("");
            ::signal(SIGHUP, SIG_DFL);
            const usb::StopOnSignals stop_on_signals;
            ::raise(SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::raise(SIGHUP);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(129), "Stopped at once by a second SIGHUP");
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
}

}  // namespace
