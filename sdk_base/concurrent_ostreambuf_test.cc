/*
 * Exercises the buffer behind a std::ostream, as a log statement would use it: text is held until
 * a flush, the sentinel notes output, and threads sharing a target keep their lines whole.
 */
#include "sdk_base/concurrent_ostreambuf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Lumora::detail {
namespace {

TEST(ConcurrentOstreambuf, HoldsTextUntilTheFlush) {
    std::ostringstream target;
    concurrent_ostreambuf buffer(target.rdbuf());
    std::ostream stream(&buffer);
    stream << "abc";
    EXPECT_EQ(target.str(), "");
    stream.flush();
    EXPECT_EQ(target.str(), "abc");
}

TEST(ConcurrentOstreambuf, SentinelTellsWhetherAnythingWasWrittenSinceTheReset) {
    std::ostringstream target;
    concurrent_ostreambuf buffer(target.rdbuf());
    std::ostream stream(&buffer);
    buffer.reset_output_sentinel();
    // A manipulator changes only the stream's format flags and sends no character, so the sentinel
    // stays false.
    stream << std::hex;
    EXPECT_FALSE(buffer.get_output_sentinel());
    stream << 'x';
    EXPECT_TRUE(buffer.get_output_sentinel());
    buffer.reset_output_sentinel();
    // A string goes through xsputn rather than overflow; both have to set the sentinel.
    stream << std::string("long text");
    EXPECT_TRUE(buffer.get_output_sentinel());
}

TEST(ConcurrentOstreambuf, LinesFromManyThreadsNeverInterleave) {
    std::ostringstream target;
    auto writer = [&target](char letter) {
        for (int i = 0; i < 200; ++i) {
            // A new buffer for each line, so that the threads share nothing but the target and the
            // lock taken in sync.
            concurrent_ostreambuf buffer(target.rdbuf());
            std::ostream stream(&buffer);
            for (int k = 0; k < 20; ++k) {
                stream << letter;
            }
            stream << '\n';
            stream.flush();
        }
    };
    std::vector<std::thread> threads;
    for (char letter : std::string("abcd")) {
        threads.emplace_back(writer, letter);
    }
    // The target is read without the lock below, so every writer must have finished.
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(target.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line, std::string(20, line.front()));
    }
    // Four letters with 200 lines each.
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace Lumora::detail
