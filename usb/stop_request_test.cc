#include "usb/stop_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "log/logging.h"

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

// A log line being written when the stop signal comes is written whole: the
// handler lets the write go on (a slow reader of standard error keeps the
// process waiting in it).
class StandardErrorIntoAFullPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_), 0);
        // One page: filled at once, and a line then waits for the reader.
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(pipe_[1], F_GETFL);
        ::fcntl(pipe_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(256, '.');
        while (::write(pipe_[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(pipe_[1], F_SETFL, flags);
        saved_error_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    void TearDown() override {
        ::dup2(saved_error_, STDERR_FILENO);
        ::close(saved_error_);
        ::close(pipe_[0]);
        std::cerr.clear();
        ::clearerr(stderr);
    }

    // Once `writer` waits in a write to standard error, sends it `signal_number`,
    // then reads what comes through the pipe until it is closed.
    std::string signal_then_read(pid_t writer, int signal_number) {
        const std::string syscall_file = "/proc/self/task/" + std::to_string(writer) + "/syscall";
        const std::string waiting_in_write = std::to_string(SYS_write) + " 0x2 ";
        for (;;) {
            std::ifstream file(syscall_file);
            std::string state;
            std::getline(file, state);
            if (state.rfind(waiting_in_write, 0) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::syscall(SYS_tgkill, ::getpid(), writer, signal_number);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    // Closes this process's end of the pipe, so that the reader sees its end.
    void close_standard_error() {
        ::dup2(saved_error_, STDERR_FILENO);
        ::close(pipe_[1]);
    }

    int pipe_[2] = {-1, -1};
    int saved_error_ = -1;
};

TEST_F(StandardErrorIntoAFullPipe, ALogLineSurvivesTheStopSignal) {
    ::signal(SIGTERM, SIG_DFL);
    const usb::StopOnSignals stop_on_signals;
    const auto writer = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string read;
    std::thread reader([&] { read = signal_then_read(writer, SIGTERM); });

    LUMORA_HAL_LOG(Error) << "Flashing stopped by SIGTERM after erase block 0";
    close_standard_error();
    reader.join();

    EXPECT_EQ(usb::stop_signal(), SIGTERM);
    EXPECT_EQ(read.substr(read.find_first_not_of('.')), "[HAL][ERROR] Flashing stopped by SIGTERM after erase block 0 \n");
}
