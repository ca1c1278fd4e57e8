// Each program's manual page against its --help: an option that --help lists
// and the manual page does not describe is one an operator reading `man`
// never learns of.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/virtual_board/run_process.h"

namespace {

struct Page {
    const char* program;
    const char* manual_page;
};

void PrintTo(const Page& page, std::ostream* out) { *out << page.program; }

// The long options a text names, e.g. "--usb-fw" in "  --usb-fw FILE".
std::set<std::string> long_options(const std::string& text) {
    static const std::regex option(R"(--[a-z0-9][a-z0-9-]*[a-z0-9])");
    std::set<std::string> options;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), option); match != std::sregex_iterator();
         ++match) {
        options.insert(match->str());
    }
    return options;
}

// The page's source with roff's escaped hyphens ("\-") as plain ones.
std::string page_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
}

class ManualPageTest : public testing::TestWithParam<Page> {};

TEST_P(ManualPageTest, DescribesEveryOptionOfTheHelp) {
    const auto help = virtual_board::run_process({virtual_board::binary_dir() + "/" + GetParam().program, "--help"},
                                                 std::chrono::seconds(10));
    ASSERT_EQ(help.exit_status, 0) << help.err;
    // The updater writes its help as log lines, on standard error.
    const std::set<std::string> listed = long_options(help.out + help.err);
    ASSERT_FALSE(listed.empty()) << help.out << help.err;

    const std::set<std::string> described = long_options(page_text(std::string(LUMORA_PACKAGING_DIR) + "/" +
                                                                   GetParam().manual_page));
    std::vector<std::string> missing;
    std::set_difference(listed.begin(), listed.end(), described.begin(), described.end(), std::back_inserter(missing));
    EXPECT_EQ(missing, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPageTest,
                         testing::Values(Page{"lumora_cx3_updater", "lumora_cx3_updater.1"},
                                         Page{"lumora-virtual-board", "lumora-virtual-board.1"}),
                         [](const testing::TestParamInfo<Page>& info) {
                             return info.index == 0 ? std::string("Updater") : std::string("Runner");
                         });

}  // namespace
