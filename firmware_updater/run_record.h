#ifndef LUMORA_FIRMWARE_UPDATER_RUN_RECORD_H
#define LUMORA_FIRMWARE_UPDATER_RUN_RECORD_H

// What a run did to one board, for a machine to read (--json, --record):
// filled as the run goes by the stages that know each fact, and written out
// in one place (run_record_json.h). Each thread fills at most one record, the
// one its RecordScope names; without one (no --json, no --record) every
// note_* call does nothing and the run is as it always was.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/failure_class.h"
#include "usb/link_state.h"
#include "usb/phase_time.h"

struct FileFacts {
    std::string path;
    std::optional<std::uint64_t> size;  // once it was read (or, for a saved flash, written)
    std::optional<std::string> sha256;
};

struct BoardFacts {
    std::string port;
    std::string name;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::int64_t> speed_mbps;  // once it was asked
};

// The range is the file's bytes as the flash holds them from offset 0.
struct FlashFacts {
    std::uint64_t range_bytes = 0;
    std::uint64_t sectors = 0;  // of the range, padded to whole sectors
    std::uint64_t blocks = 0;   // erase blocks the range spans
    std::uint64_t blocks_changed = 0;
    std::uint64_t blocks_skipped = 0;   // already held the image (--skip-unchanged)
    std::uint64_t blocks_unerased = 0;  // changed without an erase (--skip-unchanged)
    std::uint64_t sectors_bad = 0;      // read back other than meant
    std::uint64_t retried = 0;
    std::optional<std::string> readback_sha256;  // once every sector of the range was read
};

struct SerialFacts {
    std::string value;    // "0x" and 16 hexadecimal digits
    bool written = false;  // false: read
    std::string storage;  // "eeprom" or "flash-record"
    std::optional<unsigned> i2c_address;
    std::optional<long> sector;
};

enum class RunEnd { done, failed, stopped, skipped };

struct RunRecord {
    std::string operation;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    std::chrono::steady_clock::time_point steady_started;
    std::chrono::steady_clock::duration elapsed{};  // set when it is closed
    std::optional<BoardFacts> board;
    std::optional<FileFacts> input;
    std::optional<FileFacts> output;
    std::optional<FlashFacts> flash;
    std::optional<SerialFacts> serial;
    std::optional<std::vector<std::string>> boot_loader_lines;
    usb::PhaseTimes phases;
    // Kept before the board is let go: how its link ended.
    usb::LinkLoss link_loss = usb::LinkLoss::none;
    bool stop_requested = false;
    RunEnd end = RunEnd::failed;
    std::optional<FailureClass> failure;  // the first cause noted, then the class of the end
    std::string error;                    // the first Error line
    int exit_status = 0;
    // A station's visit (operation "station"): each step's own record, in
    // order, and what the operator does with the board next ("take-out",
    // "plug-in-again"; nothing when a stop caught it).
    std::vector<RunRecord> steps;
    std::optional<std::string> next;
};

// With --all, the run as a whole beside the boards' own records.
struct RunSummary {
    RunRecord run;  // no board, flash or serial of its own
    int boards = 0;
    int done = 0;
    int failed = 0;
    int stopped = 0;
    int skipped = 0;
};

// A record that starts now, for `operation` ("flash-fpga", ...).
RunRecord start_record(std::string operation);

// The record the calling thread fills from construction to destruction.
class RecordScope {
public:
    explicit RecordScope(RunRecord& record);
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    RunRecord* outer_;
};

// The calling thread's record; null when the run keeps none.
RunRecord* filling_record();

// The first cause noted stays: it is the one the first Error line gives.
void note_failure(FailureClass failure);

// The file the operation reads: its size and SHA-256 when it could be read
// (null `bytes`: it could not).
void note_input_file(const std::string& path, const std::vector<unsigned char>* bytes);

// The file a flash was saved to: its size and SHA-256 once it is whole.
void note_saved_file(const std::string& path, std::optional<std::uint64_t> size, std::optional<std::string> sha256);

// How the run ended, from its exit status and what was noted on the way: a
// stop, a lost board or wedged flash, the cause noted, else a failed request.
void close_record(RunRecord& record, int exit_status, bool skipped);

#endif
