/*
 * Checks the exact bytes that reach the log's stream when a progress line and log statements share
 * it. A capture stands in for the log's destination and is declared first, so that it outlives the
 * progress line and gets its options back from it. A hand-driven clock makes rates and remaining
 * times exact.
 */
#include "log/log_progress_line.h"

#include <gtest/gtest.h>

#include "log/log_capture.h"
#include "log/logging.h"

namespace Lumora {
namespace {

using namespace std::chrono_literals;

const std::string erase_line = "\r\033[K";

TEST(LogProgressLine, ALogLineErasesTheLiveLineWhichComesBackAtTheNextUpdate) {
    ScopedLogCapture log(LogLevel::Info);
    std::chrono::steady_clock::time_point now{};
    {
        // The clock reads now by reference, so moving now forward is all it takes to let time
        // pass.
        LogProgressLine line("Flashing FPGA", 8192, [&now] { return now; });
        const ProgressObserver observer = line.observer();
        observer.advanced(0);
        LUMORA_HAL_LOG(Warning) << "Bad flash";
        LUMORA_HAL_LOG(Trace) << "Read sector" << 1;  // below the threshold: the line stays
        now += 1s;
        // 4096 of 8192 bytes after one second gives 50%, 4.0 KiB/s and one second left.
        observer.advanced(4096);
        line.finish(1);
    }
    LUMORA_LOG(Info) << "Done";
    // No erase comes before Done, as the progress line has ended and the log writes straight to
    // the capture again.
    EXPECT_EQ(log.text(), erase_line + "Flashing FPGA   0%  0 B of 8.0 KiB" + erase_line + "[HAL][WARNING] Bad flash \n" +
                              erase_line + "Flashing FPGA  50%  4.0 KiB of 8.0 KiB  4.0 KiB/s  1 s left" + erase_line +
                              "Flashing FPGA: 8.0 KiB in 1.0 s, 1 bad sector\nDone \n");
}

TEST(LogProgressLine, MakesRoomForALineWrittenOutsideTheLog) {
    ScopedLogCapture log(LogLevel::Info);
    std::chrono::steady_clock::time_point now{};
    LogProgressLine line("Loading RAM", 100, [&now] { return now; });
    line.observer().advanced(40);
    line.observer().interrupted();
    EXPECT_EQ(log.text(), erase_line + "Loading RAM  40%  40 B of 100 B" + erase_line);
}

TEST(LogProgressLine, GivesTheLogBackAsItWas) {
    ScopedLogCapture log(LogLevel::Warning);
    std::ostream* const before = &getLogOptions().getStream();
    { LogProgressLine line("Reading FPGA", 100); }
    // Compares addresses: the log must point to the very same stream, not to an equal one.
    EXPECT_EQ(&getLogOptions().getStream(), before);
    EXPECT_EQ(getLogOptions().getLevel(), LogLevel::Warning);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace Lumora
