/*
 * Checks the port path parser and formatter on fixed texts, without a device: accepted and refused
 * forms, the round trip from text to path and back, and the sort order.
 */
#include "usb/port_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using usb::format_port_path;
using usb::parse_port_path;
using usb::PortPath;

TEST(PortPath, ReadsTheLinuxNames) {
    EXPECT_EQ(parse_port_path("1-3"), (PortPath{1, {3}}));
    EXPECT_EQ(parse_port_path("2-1.4"), (PortPath{2, {1, 4}}));
    EXPECT_EQ(parse_port_path("255-255.1"), (PortPath{255, {255, 1}}));
    EXPECT_EQ(parse_port_path("3-1.2.3.4.5.6.7"), (PortPath{3, {1, 2, 3, 4, 5, 6, 7}}));
    EXPECT_EQ(parse_port_path("10-12.100"), (PortPath{10, {12, 100}}));
}

TEST(PortPath, RefusesAnythingElse) {
    // Seven ports pass above and eight fail here, as 255 passes and 256 fails. The last text ends
    // in 2^32 + 1, which would be read as port 1 if the number wrapped at 32 bits.
    for (const char* text : {"", "1", "1-", "-1.2", "1-1..2", "1-1.", "1-.1", "1-0", "0-1", "256-1", "1-256",
                             "1-1.2.3.4.5.6.7.8", "x", "1-x", "1-01", "01-1", "+1-1", "1-+1", "1 -1", "1-1 ",
                             "1--1", "1-1-2", "usb1", "1-1.2a", "1-4294967297"}) {
        EXPECT_EQ(parse_port_path(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(PortPath, WritesWhatItReads) {
    for (const char* text : {"1-3", "2-1.4", "255-255.1", "3-1.2.3.4.5.6.7"}) {
        const auto path = parse_port_path(text);
        ASSERT_TRUE(path.has_value()) << text;
        EXPECT_EQ(format_port_path(*path), text);
    }
    // This form is only written: the parser refuses "usb1" above.
    EXPECT_EQ(format_port_path(PortPath{2, {}}), "usb2");
}

TEST(PortPath, SortsByBusThenPortsFromTheRootDown) {
    std::vector<PortPath> paths = {{2, {1}}, {1, {10}}, {1, {2, 1}}, {1, {2}}, {1, {9, 3}}};
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const auto& path : paths) {
        texts.push_back(format_port_path(path));
    }
    // Ports compare as numbers, so 1-9.3 precedes 1-10, which text order would reverse. A path
    // that begins another comes first, as 1-2 before 1-2.1.
    EXPECT_EQ(texts, (std::vector<std::string>{"1-2", "1-2.1", "1-9.3", "1-10", "2-1"}));
}

}  // namespace
