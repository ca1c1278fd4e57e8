/*
 * Runs ThreadLog on the test's thread and on short-lived second threads, joined before the checks,
 * to show that prefix and first error stay per thread and that nested objects restore the outer
 * prefix.
 */
#include "sdk_base/thread_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace Lumora {
namespace {

TEST(ThreadLog, ThePrefixBelongsToTheThreadThatSetItAndEndsWithIt) {
    EXPECT_EQ(threadLinePrefix(), "");
    {
        ThreadLog board("1-1.2: ");
        EXPECT_EQ(threadLinePrefix(), "1-1.2: ");
        std::string seen_by_other = "unset";
        std::thread([&] { seen_by_other = threadLinePrefix(); }).join();
        EXPECT_EQ(seen_by_other, "");
        {
            ThreadLog inner("3-2.9: ");
            EXPECT_EQ(threadLinePrefix(), "3-2.9: ");
        }
        EXPECT_EQ(threadLinePrefix(), "1-1.2: ");
    }
    EXPECT_EQ(threadLinePrefix(), "");
}

TEST(ThreadLog, KeepsTheFirstErrorOfItsOwnThreadOnly) {
    noteThreadError("outside any: dropped");
    ThreadLog board("1-1.1: ");
    EXPECT_EQ(board.firstError(), "");
    // Comes before the board's own errors: if threads shared the state, this message would be kept
    // as the first.
    std::thread([] { noteThreadError("another thread's"); }).join();
    noteThreadError("Error read : LIBUSB_ERROR_PIPE");
    noteThreadError("Error while flashing");
    EXPECT_EQ(board.firstError(), "Error read : LIBUSB_ERROR_PIPE");
}

}  // namespace
}  // namespace Lumora
