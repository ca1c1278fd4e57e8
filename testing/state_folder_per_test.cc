// Linked into every test program: each test gets a state folder of its own
// (LUMORA_STATE_DIR, which the updaters it starts inherit), removed after it.
// A journal of kept bytes that one test leaves never shows in the lines of
// another, nor lands in the state folder of the user who runs the tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class StateFolderPerTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/lumora-state-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            state_folder_ = pattern;
            ::setenv("LUMORA_STATE_DIR", state_folder_.c_str(), 1);
        }
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!state_folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(state_folder_, ignored);
            state_folder_.clear();
        }
    }

private:
    std::string state_folder_;
};

const bool state_folder_per_test_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StateFolderPerTest);
    return true;
}();

}  // namespace
