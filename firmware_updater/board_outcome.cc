/*
 * Turns the boards' results into log rows, a count and one exit status. log_summary builds each
 * row around describe_end and then weighs the same outcomes for the status. Both also consult the
 * process-wide stop signal, so the result does not depend on the arguments alone.
 */
#include "firmware_updater/board_outcome.h"

#include <algorithm>

#include "firmware_updater/front_end_log.h"
#include "log/progress_line.h"
#include "usb/stop_request.h"

std::string describe_end(const BoardOutcome& outcome) {
    switch (outcome.end) {
    case BoardOutcome::End::done: return "done in " + Lumora::renderElapsed(outcome.elapsed);
    case BoardOutcome::End::skipped: return "skipped: another updater is using it";
    case BoardOutcome::End::stopped:
        // Every stop says where in its own line; the signal alone is the least the row says.
        return outcome.reason.empty() ? std::string("stopped by ") + usb::signal_name(usb::stop_signal())
                                      : "stopped: " + outcome.reason;
    // Leaves the switch to share the return below, which also covers a value outside the four
    // enumerators.
    case BoardOutcome::End::failed: break;
    }
    return outcome.reason.empty() ? "FAILED" : "FAILED: " + outcome.reason;
}

int log_summary(const std::vector<BoardOutcome>& outcomes) {
    for (const BoardOutcome& outcome : outcomes) {
        const std::string line = outcome.port + " " + outcome.name + "  " + describe_end(outcome);
        if (outcome.end == BoardOutcome::End::done) {
            UPDATER_LOG(Info) << Lumora::noSeparator << line;
        } else {
            UPDATER_LOG(Error) << Lumora::noSeparator << line;
        }
    }
    const auto done = std::count_if(outcomes.begin(), outcomes.end(),
                                    [](const BoardOutcome& outcome) { return outcome.end == BoardOutcome::End::done; });
    UPDATER_LOG(Info) << Lumora::noSeparator << done << " of " << outcomes.size()
                      << (outcomes.size() == 1 ? " board done" : " boards done");
    // A stop outranks a failure: one board failed and one stopped gives the signal's status, not
    // 1.
    const bool stopped = std::any_of(outcomes.begin(), outcomes.end(), [](const BoardOutcome& outcome) {
        return outcome.end == BoardOutcome::End::stopped;
    });
    if (stopped) {
        return usb::stop_exit_status();
    }
    // The cast keeps the comparison signed, as count_if's result is. An empty list compares 0 with
    // 0 and returns 0.
    return done == static_cast<long>(outcomes.size()) ? 0 : 1;
}
