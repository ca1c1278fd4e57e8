// The udev rule shipped with the updater against the device table: a table
// device the rule misses is "No device to flash" for every user but root (or
// but the local user, for a station run over ssh or as a service), and a rule
// wider than the table hands out devices that are not ours.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_updater/device_selection.h"

namespace {

// One `KEY{attribute} OP "value"` of a rule line.
struct RuleKey {
    std::string name;
    std::string op;
    std::string value;
};
using Rule = std::vector<RuleKey>;

// What udev would know of a USB device node: its properties by rule key name.
using Device = std::map<std::string, std::string>;

struct Outcome {
    std::vector<std::string> tags;
    std::vector<std::string> modes;
    std::vector<std::string> groups;
};

// Each line becomes a rule; text that is no key at all becomes a key named
// "unparsed" so that the test fails on it rather than skipping it.
Rule parse_line(const std::string& line) {
    static const std::regex key(R"(\s*([A-Z]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*\"([^\"]*)\"\s*(?:,|$))");
    Rule rule;
    auto position = line.cbegin();
    std::smatch match;
    while (position != line.cend() &&
           std::regex_search(position, line.cend(), match, key, std::regex_constants::match_continuous)) {
        rule.push_back({match[1], match[2], match[3]});
        position = match[0].second;
    }
    if (std::any_of(position, line.cend(), [](char c) { return c != ' ' && c != '\t'; })) {
        rule.push_back({"unparsed", "", std::string(position, line.cend())});
    }
    return rule;
}

std::vector<Rule> read_rules(const std::string& path) {
    std::ifstream file(path);
    std::vector<Rule> rules;
    for (std::string line; std::getline(file, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        rules.push_back(parse_line(line));
    }
    return rules;
}

bool matches(const Rule& rule, const Device& device) {
    return std::all_of(rule.begin(), rule.end(), [&](const RuleKey& key) {
        const auto found = device.find(key.name);
        const std::string value = found == device.end() ? "" : found->second;
        if (key.op == "==") return value == key.value;
        if (key.op == "!=") return value != key.value;
        return true;
    });
}

Outcome outcome_for(const std::vector<Rule>& rules, const Device& device) {
    Outcome outcome;
    for (const Rule& rule : rules) {
        if (!matches(rule, device)) continue;
        for (const RuleKey& key : rule) {
            if (key.name == "TAG" && key.op == "+=") outcome.tags.push_back(key.value);
            if (key.name == "MODE") outcome.modes.push_back(key.value);
            if (key.name == "GROUP") outcome.groups.push_back(key.value);
        }
    }
    return outcome;
}

// sysfs spells the identifiers as four lower-case hexadecimal digits.
Device usb_device(unsigned vendor_id, unsigned product_id) {
    char vendor[8];
    char product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", vendor_id);
    std::snprintf(product, sizeof product, "%04x", product_id);
    return {{"SUBSYSTEM", "usb"},
            {"ENV{DEVTYPE}", "usb_device"},
            {"ATTR{idVendor}", vendor},
            {"ATTR{idProduct}", product}};
}

bool has_tag(const Outcome& outcome, const std::string& tag) {
    return std::find(outcome.tags.begin(), outcome.tags.end(), tag) != outcome.tags.end();
}

class UdevRuleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(LUMORA_UDEV_RULE_FILE)) << LUMORA_UDEV_RULE_FILE;
        rules = read_rules(LUMORA_UDEV_RULE_FILE);
        ASSERT_FALSE(rules.empty());
        for (const Rule& rule : rules) {
            for (const RuleKey& key : rule) ASSERT_NE(key.name, "unparsed") << "not a rule key: " << key.value;
        }
    }
    std::vector<Rule> rules;
};

TEST_F(UdevRuleTest, GivesTheLocalUserEveryTableDevice) {
    for (const auto& [name, ids] : supported_devices) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_tag(outcome_for(rules, usb_device(ids.vendor_id, ids.product_id)), "uaccess"));
    }
}

// A station without a local session (ssh, a service, a CI runner) gets no ACL
// from the tag: its user reaches the boards as a member of plugdev. udev keeps
// the last assignment of each.
TEST_F(UdevRuleTest, GivesEveryTableDeviceToGroupPlugdevToReadAndWrite) {
    for (const auto& [name, ids] : supported_devices) {
        SCOPED_TRACE(name);
        const Outcome outcome = outcome_for(rules, usb_device(ids.vendor_id, ids.product_id));
        ASSERT_FALSE(outcome.groups.empty());
        EXPECT_EQ(outcome.groups.back(), "plugdev");
        ASSERT_FALSE(outcome.modes.empty());
        EXPECT_EQ(outcome.modes.back(), "0660");
    }
}

TEST_F(UdevRuleTest, MakesNoTableDeviceWorldWritable) {
    for (const auto& [name, ids] : supported_devices) {
        SCOPED_TRACE(name);
        for (const std::string& mode : outcome_for(rules, usb_device(ids.vendor_id, ids.product_id)).modes) {
            EXPECT_EQ(std::stoul(mode, nullptr, 8) & 02, 0u) << "MODE=" << mode;
        }
    }
}

// The updater locks a board on its node: any user who may open the node, for
// reading alone as the default mode 0664 allows, could hold that lock. Only
// the owner (root), the group and the seat's user through its ACL may open it.
TEST_F(UdevRuleTest, KeepsEveryTableDeviceFromOtherUsers) {
    for (const auto& [name, ids] : supported_devices) {
        SCOPED_TRACE(name);
        const auto modes = outcome_for(rules, usb_device(ids.vendor_id, ids.product_id)).modes;
        ASSERT_FALSE(modes.empty()) << "the default mode lets every user read the node";
        EXPECT_EQ(std::stoul(modes.back(), nullptr, 8), 0660u) << "MODE=" << modes.back();
    }
}

TEST_F(UdevRuleTest, LeavesDevicesOutsideTheTableAlone) {
    struct Case {
        const char* what;
        unsigned vendor_id;
        unsigned product_id;
    };
    const Case cases[] = {
        {"another product of the controller's vendor", 0x04B4, 0x00F6},
        {"the controller's vendor with the ORVANE product", 0x04B4, 0x8E00},
        {"the ORVANE vendor with the boot loader's product", 0x1409, 0x00F3},
        {"another product of the ORVANE vendor", 0x1409, 0x8E01},
        {"the flash-programming product plus one", 0x04B4, 0x4721},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = outcome_for(rules, usb_device(c.vendor_id, c.product_id));
        EXPECT_TRUE(outcome.tags.empty());
        EXPECT_TRUE(outcome.modes.empty());
        EXPECT_TRUE(outcome.groups.empty());
    }
}

// logind turns the tag into an ACL in 73-seat-late.rules; a rule read after it
// tags the device too late.
TEST_F(UdevRuleTest, IsReadBeforeTheSeatRules) {
    EXPECT_LT(std::filesystem::path(LUMORA_UDEV_RULE_FILE).filename().string(), "73-seat-late.rules");
}

}  // namespace
