#ifndef LUMORA_FIRMWARE_UPDATER_DISPATCH_TEST_SUPPORT_H
#define LUMORA_FIRMWARE_UPDATER_DISPATCH_TEST_SUPPORT_H

// Runs the updater's stages in-process against emulated boards and keeps what
// an operator would see: the exit status and the log lines after discovery
// (all of them when the run ends before it).

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_updater/device_selection.h"
#include "firmware_updater/dispatch.h"
#include "log/log_capture.h"
#include "testing/virtual_board/virtual_board_test.h"

class DispatchTest : public virtual_board::VirtualBusTest {
protected:
    struct Outcome {
        int status = -1;
        std::vector<std::string> lines;  // from the line after "device speed is" on
    };

    // The stages of main after parsing, in its order.
    Outcome run(UpdaterOptions options, Lumora::LogLevel threshold = Lumora::LogLevel::Info) {
        Lumora::ScopedLogCapture capture(threshold);
        Outcome outcome;
        outcome.status = run_stages(options);
        std::vector<std::string> lines = capture.lines();
        auto speed_line = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("device speed is") != std::string::npos;
        });
        if (speed_line != lines.end()) {
            lines.erase(lines.begin(), speed_line + 1);
        }
        outcome.lines = lines;
        return outcome;
    }

    std::string write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::filesystem::path path = folder() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // The names of the files in folder(), sorted.
    std::vector<std::string> file_names() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path folder() {
        if (folder_.empty()) {
            // A parameterised test's name holds a '/': one folder, not one inside another left behind.
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::replace(name.begin(), name.end(), '/', '_');
            folder_ = std::filesystem::temp_directory_path() /
                      ("lumora-dispatch-" + std::to_string(::getpid()) + "-" + name);
            std::filesystem::create_directories(folder_);
        }
        return folder_;
    }

    void TearDown() override {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

private:
    static int run_stages(UpdaterOptions& options) { return run_from_validation(options); }

    std::filesystem::path folder_;
};

#endif
