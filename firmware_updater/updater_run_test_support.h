#ifndef LUMORA_FIRMWARE_UPDATER_UPDATER_RUN_TEST_SUPPORT_H
#define LUMORA_FIRMWARE_UPDATER_UPDATER_RUN_TEST_SUPPORT_H

// For the tests that run the shipped updater as an operator does, under the
// virtual board runner: the updater, images, a work folder per test, and the
// objects of --json and --record as a script reads them, judged by the
// published schema's validator from Debian's packages.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace updater_runs {

using Bytes = std::vector<std::uint8_t>;
using virtual_board::RunResult;

inline constexpr std::chrono::seconds time_limit(120);
inline constexpr std::size_t flash_size = 16u << 20;

inline std::string updater() { return virtual_board::binary_dir() + "/lumora_cx3_updater"; }

inline Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// A flash that held `before` and got `image` written from offset 0: the image
// padded with zeros to whole 4 KiB sectors, everything after it as it was.
inline Bytes flashed(Bytes before, const Bytes& image) {
    std::fill(before.begin(), before.begin() + static_cast<long>((image.size() + 4095) / 4096 * 4096), 0x00);
    std::copy(image.begin(), image.end(), before.begin());
    return before;
}

inline std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The times of a summary vary from run to run.
inline std::string without_times(std::string line) {
    static const std::regex time(R"(done in [0-9]+\.[0-9] s)");
    return std::regex_replace(line, time, "done in T");
}

// What a script would take a line for: nothing when it is not one JSON object.
inline std::optional<nlohmann::json> parsed(const std::string& line) {
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    return object;
}

// Standard output of --json: JSON Lines only; every object but the progress
// events (the results, and the run's), in their order.
inline std::vector<nlohmann::json> results_of(const std::string& out) {
    std::vector<nlohmann::json> results;
    for (const std::string& line : virtual_board::lines_of(out)) {
        const auto object = parsed(line);
        EXPECT_TRUE(object) << "not a JSON object: " << line;
        if (object && (*object)["type"] != "progress") {
            results.push_back(*object);
        }
    }
    return results;
}

// Every line of the files, as the schema's validator judges it.
inline void expect_valid_objects(const std::vector<std::string>& paths) {
    std::vector<std::string> command = {LUMORA_SYSTEM_PYTHON3, LUMORA_RESULT_CHECKER, LUMORA_RESULT_SCHEMA};
    command.insert(command.end(), paths.begin(), paths.end());
    const RunResult check = virtual_board::run_process(command, time_limit);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
}

inline std::string sha256sum(const std::string& path) {
    return virtual_board::run_process({"sha256sum", path}, time_limit).out.substr(0, 64);
}

// A work folder of its own, and the updater run in it under the runner.
class UpdaterRuns : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-updater-runs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // A board at `port` whose transcript and FPGA flash go to files named after the port.
    std::vector<std::string> board_at(const std::string& port, const std::string& name) const {
        return {"--port", port, "--board", name, "--transcript", path(port + ".transcript"), "--fpga-flash-out",
                path(port + ".fpga")};
    }
    std::vector<std::string> transcript_of(const std::string& port) const {
        return virtual_board::lines_of(text_of(port + ".transcript"));
    }
    Bytes fpga_flash_of(const std::string& port) const {
        return virtual_board::read_file(path(port + ".fpga")).value_or(Bytes());
    }

    std::string text_of(const std::string& name) const {
        const auto bytes = virtual_board::read_file(path(name));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing " + name + ">";
    }

    RunResult run(std::vector<std::string> board_options, const std::vector<std::string>& command) const {
        board_options.insert(board_options.begin(), virtual_board::runner_path());
        board_options.push_back("--");
        board_options.insert(board_options.end(), command.begin(), command.end());
        return virtual_board::run_process(board_options, time_limit);
    }
    RunResult run_updater(std::vector<std::string> board_options, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"env", "LUMORA_LOG_LEVEL=INFO", updater()});
        return run(std::move(board_options), arguments);
    }
    // `script` runs in the work folder with the updater as $U.
    RunResult run_script(std::vector<std::string> board_options, const std::string& script) const {
        return run(std::move(board_options), {"env", "LUMORA_LOG_LEVEL=INFO", "U=" + updater(), "sh", "-c",
                                              "cd " + folder_ + " || exit 99; " + script});
    }

private:
    std::string folder_;
};

}  // namespace updater_runs

#endif
