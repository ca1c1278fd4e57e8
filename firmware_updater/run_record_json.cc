/*
 * Turns run records into the JSON objects a machine reads: results, the summary of a run over
 * several boards, progress, devices and the version. Each public function starts from object_of,
 * which stamps the schema and type, and adds groups of fields through shared helpers, so a result,
 * a station's step and a summary spell the same fact alike. Facts that were never noted come out
 * as null rather than as missing keys. The records are only read here, and the end, class and
 * duration are filled in by close_record, so it has to run first.
 */
#include "firmware_updater/run_record_json.h"

#include <ctime>
#include <iomanip>
#include <sstream>

// Stamped on each top-level object by object_of; a station's steps do not repeat it.
const char* const result_schema_id = "urn:lumora:lumora-cx3-updater:result:1";
const char* const result_schema_version = "1.1";

namespace {

using json = nlohmann::ordered_json;

// RunEnd::failed leaves the switch and shares the return below, so the function has a word for
// whatever value it is given.
const char* end_word(RunEnd end) {
    switch (end) {
    case RunEnd::done: return "done";
    case RunEnd::stopped: return "stopped";
    case RunEnd::skipped: return "skipped";
    case RunEnd::failed: break;
    }
    return "failed";
}

template <typename Value>
json or_null(const std::optional<Value>& value) {
    // Both arms are made json so that the conditional has one type. A vector of lines becomes an
    // array, an empty optional becomes null.
    return value ? json(*value) : json(nullptr);
}

json object_of(const char* type) {
    // The JSON library reads a braced list of pairs, each starting with a string, as an object and
    // not as an array; the other helpers build theirs the same way.
    return json{{"schema", result_schema_id}, {"schema_version", result_schema_version}, {"type", type}};
}

json tool_json() { return json{{"name", "lumora_cx3_updater"}, {"version", LUMORA_UPDATER_VERSION}}; }

// Lower case, no "0x", zeros in front up to four digits: 0x1F gives "001f".
std::string hex4(std::uint16_t value) {
    std::ostringstream text;
    text << std::hex << std::setw(4) << std::setfill('0') << value;
    return text.str();
}

// Without a board the key still appears, with null as its value; the file, flash and serial
// helpers do the same.
json board_json(const std::optional<BoardFacts>& board) {
    if (!board) {
        return nullptr;
    }
    return json{{"port", board->port},
                {"name", board->name},
                {"vendor_id", hex4(board->vendor_id)},
                {"product_id", hex4(board->product_id)},
                {"speed_mbps", or_null(board->speed_mbps)}};
}

json file_json(const std::optional<FileFacts>& file) {
    if (!file) {
        return nullptr;
    }
    return json{{"path", file->path}, {"size", or_null(file->size)}, {"sha256", or_null(file->sha256)}};
}

json flash_json(const std::optional<FlashFacts>& flash) {
    if (!flash) {
        return nullptr;
    }
    return json{{"range_bytes", flash->range_bytes},
                {"sectors", flash->sectors},
                {"blocks", flash->blocks},
                {"blocks_changed", flash->blocks_changed},
                {"blocks_skipped", flash->blocks_skipped},
                {"blocks_unerased", flash->blocks_unerased},
                {"sectors_bad", flash->sectors_bad},
                {"retried", flash->retried},
                {"readback_sha256", or_null(flash->readback_sha256)}};
}

json serial_json(const std::optional<SerialFacts>& serial) {
    if (!serial) {
        return nullptr;
    }
    // The flag becomes a word: true is "written", false is "read".
    return json{{"value", serial->value},
                {"action", serial->written ? "written" : "read"},
                {"storage", serial->storage},
                {"i2c_address", or_null(serial->i2c_address)},
                {"sector", or_null(serial->sector)}};
}

long long milliseconds(std::chrono::steady_clock::duration duration) {
    // The cast cuts toward zero: 1999.9 ms is reported as 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

json phases_json(const usb::PhaseTimes& times) {
    return json{{"waiting", milliseconds(times.of(usb::Phase::waiting))},
                {"reading", milliseconds(times.of(usb::Phase::reading))},
                {"erasing", milliseconds(times.of(usb::Phase::erasing))},
                {"writing", milliseconds(times.of(usb::Phase::writing))},
                {"verifying", milliseconds(times.of(usb::Phase::verifying))}};
}

// What a result, a station's step and the run of --all have alike.
void add_run_fields(json& object, const RunRecord& record) {
    // ordered_json keeps keys in the order they are first set, so the order of these lines is the
    // order in the output.
    object["started"] = utc_time_text(record.started);
    object["ended"] = utc_time_text(record.ended);
    // Measured on the steady clock, so it can differ from ended minus started when the system
    // clock is set during the run.
    object["duration_ms"] = milliseconds(record.elapsed);
    object["operation"] = record.operation;
    object["input"] = file_json(record.input);
    object["result"] = end_word(record.end);
    // Null after a run that ended done, because close_record clears the failure then.
    object["class"] = record.failure ? json(failure_word(*record.failure)) : json(nullptr);
    // A run that ended well on retries may have logged the failures it got over: they are not its error.
    const bool failed = record.end != RunEnd::done;
    object["error"] = record.error.empty() || !failed ? json(nullptr) : json(record.error);
    object["exit_status"] = record.exit_status;
}

// What a result and a station's step say of the board.
void add_board_fields(json& object, const RunRecord& record) {
    object["board"] = board_json(record.board);
    object["output"] = file_json(record.output);
    object["flash"] = flash_json(record.flash);
    object["serial"] = serial_json(record.serial);
    object["boot_loader_lines"] = or_null(record.boot_loader_lines);
    object["phases_ms"] = phases_json(record.phases);
}

// A step has the run and board fields but no schema, type or tool, and steps of its own would not
// be written.
json step_json(const RunRecord& step) {
    json object = json::object();
    add_run_fields(object, step);
    add_board_fields(object, step);
    return object;
}

// A station's visit: its steps and the operator's next move.
void add_visit_fields(json& object, const RunRecord& record) {
    // Made an array from the start, so a visit without steps gives [] and not null.
    json steps = json::array();
    for (const RunRecord& step : record.steps) {
        steps.push_back(step_json(step));
    }
    object["steps"] = std::move(steps);
    object["next"] = or_null(record.next);
}

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // The count of milliseconds is split in two: 1500 gives 1 second here and 500 for the
    // fraction, printed as "1970-01-01T00:00:01.500Z".
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::ostringstream text;
    // The width holds for the next number only, and the zero fill keeps the fraction at three
    // digits: 7 ms is ".007".
    text << std::put_time(&utc, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
         << since_epoch.count() % 1000 << 'Z';
    return text.str();
}

json result_json(const RunRecord& record) {
    json object = object_of("result");
    object["tool"] = tool_json();
    add_run_fields(object, record);
    add_board_fields(object, record);
    // The operation's name alone decides whether "steps" and "next" appear; other results lack
    // both keys.
    if (record.operation == "station") {
        add_visit_fields(object, record);
    }
    return object;
}

json run_json(const RunSummary& summary) {
    json object = object_of("run");
    object["tool"] = tool_json();
    // Only the run fields are added, since board, flash and serial belong to each board's own
    // result.
    add_run_fields(object, summary.run);
    object["boards"] = json{{"found", summary.boards},
                            {"done", summary.done},
                            {"failed", summary.failed},
                            {"stopped", summary.stopped},
                            {"skipped", summary.skipped}};
    return object;
}

json progress_json(const std::string& port, const std::string& phase, std::uint64_t bytes_done,
                   std::uint64_t bytes_total) {
    json object = object_of("progress");
    // Stamped when the object is built, so build it when the progress is made and not ahead of
    // time.
    object["time"] = utc_time_text(std::chrono::system_clock::now());
    object["port"] = port;
    object["phase"] = phase;
    object["bytes_done"] = bytes_done;
    object["bytes_total"] = bytes_total;
    return object;
}

json device_json(const BoardFacts& board, const std::optional<std::string>& error) {
    json object = object_of("device");
    object["board"] = board_json(board);
    // Null when there is no error to tell, so the key can be read in either case.
    object["error"] = or_null(error);
    return object;
}

json version_json() {
    json object = object_of("version");
    object["tool"] = tool_json();
    return object;
}
