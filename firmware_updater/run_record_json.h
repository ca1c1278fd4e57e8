#ifndef LUMORA_FIRMWARE_UPDATER_RUN_RECORD_JSON_H
#define LUMORA_FIRMWARE_UPDATER_RUN_RECORD_JSON_H

// The one place the objects of --json and --record are made, each as the
// published schema (lumora-cx3-updater-result.schema.json) describes it:
// a board's result, the run of --all, a progress event, a device of --list
// and the version. Every object names the schema and its version.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware_updater/run_record.h"

// The schema's $id, and the version the objects follow (a compatible change
// raises the minor number; a field is never renamed or removed within a major one).
extern const char* const result_schema_id;
extern const char* const result_schema_version;

nlohmann::ordered_json result_json(const RunRecord& record);
nlohmann::ordered_json run_json(const RunSummary& summary);
nlohmann::ordered_json progress_json(const std::string& port, const std::string& phase, std::uint64_t bytes_done,
                             std::uint64_t bytes_total);
nlohmann::ordered_json device_json(const BoardFacts& board, const std::optional<std::string>& error);
nlohmann::ordered_json version_json();

// RFC 3339 in UTC, to the millisecond: 2027-01-01T11:02:25.123Z.
std::string utc_time_text(std::chrono::system_clock::time_point time);

#endif
