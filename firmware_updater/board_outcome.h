#ifndef LUMORA_FIRMWARE_UPDATER_BOARD_OUTCOME_H
#define LUMORA_FIRMWARE_UPDATER_BOARD_OUTCOME_H

// How each board of an --all run ended, and the one verdict on them all:
//   1-1.1 HOLM  done in 13.2 s
//   1-1.3 HOLM  FAILED: Error while flashing
//   1-1.4 HOLM  skipped: another updater is using it
//   1-1.5 HOLM  stopped: Flashing stopped by SIGINT after erase block 0, ...
//   2 of 4 boards done

#include <chrono>
#include <string>
#include <vector>

struct BoardOutcome {
    enum class End { done, failed, skipped, stopped };

    std::string port;
    std::string name;
    End end = End::failed;
    std::string reason;  // why it failed or where it stopped: the first Error line it logged
    std::chrono::steady_clock::duration elapsed{};
};

// What follows the port and name: "done in 13.2 s", "FAILED: ...".
std::string describe_end(const BoardOutcome& outcome);

// The summary's lines, the boards in the given order, then the count: done
// boards at Info, the others at Error (they stay under -q). Returns the exit
// status: 0 when every board is done, 128 + the signal when a board stopped
// on a signal's request, else 1.
int log_summary(const std::vector<BoardOutcome>& outcomes);

#endif
