/*
 * Checks peer_port against the sysfs tree of a virtual bus, to which boards are added first. One
 * test follows the links between paired ports, the other asks where no link can be read.
 */
#include "usb/port_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/virtual_board/virtual_board_test.h"

namespace {

using usb::peer_port;
using usb::PortPath;

class PortPeer : public virtual_board::VirtualBusTest {};

TEST_F(PortPeer, PairsTheUsb2AndSuperSpeedSidesOfOnePort) {
    bus().add_board({.name = "CYBOOT", .speed = "480"}, "1-1.3");
    bus().add_board({.name = "HOLM"}, "2-2");
    struct Sides {
        PortPath usb2;
        PortPath superspeed;
    };
    // Ports of the root hubs, ports of a hub's two halves, a free one among them.
    for (const Sides& port : {Sides{{1, {1}}, {2, {1}}}, Sides{{1, {2}}, {2, {2}}}, Sides{{1, {1, 3}}, {2, {1, 3}}},
                              Sides{{1, {1, 5}}, {2, {1, 5}}}}) {
        // Each side has a link of its own, so both directions are asked.
        EXPECT_EQ(peer_port(port.usb2), port.superspeed) << usb::format_port_path(port.usb2);
        EXPECT_EQ(peer_port(port.superspeed), port.usb2) << usb::format_port_path(port.superspeed);
    }
}

TEST_F(PortPeer, NothingWhereSysfsHasNoPeerLink) {
    bus().add_board({.name = "HOLM"}, "2-1");
    bus().add_board({.name = "GALEN"}, "2-2");
    // A port of a USB 2 hub has no SuperSpeed side: no link.
    const std::string ports = bus().root_dir() + "/sys/bus/usb/devices/";
    // remove returns false for a path that does not exist, so these assertions prove that the
    // links were there before.
    ASSERT_TRUE(std::filesystem::remove(ports + "1-0:1.0/usb1-port2/peer"));
    ASSERT_TRUE(std::filesystem::remove(ports + "2-0:1.0/usb2-port2/peer"));
    // After the two unlinked ports come a root hub, refused before sysfs is read, a port below
    // 2-1, where a board sits and not a hub, and a port of a bus to which nothing was added.
    for (const PortPath& port : {PortPath{1, {2}}, PortPath{2, {2}}, PortPath{2, {}}, PortPath{2, {1, 3}},
                                 PortPath{4, {1}}}) {
        EXPECT_EQ(peer_port(port), std::nullopt) << usb::format_port_path(port);
    }
}

}  // namespace
