#ifndef LUMORA_USB_PORT_PEER_H
#define LUMORA_USB_PORT_PEER_H

// A USB 3 port is two ports to Linux: its controller, and each USB 3 hub, has a
// USB 2 side and a SuperSpeed side, each a bus (or a hub) of its own with the
// same port numbers, and a device enumerates on the side of its speed. One
// board is at 1-1.3 in its boot loader at high speed and at 2-1.3 once its
// firmware links at SuperSpeed, without moving. The kernel pairs the two sides
// of a port with a `peer` link in each port's sysfs folder, which anyone may read.

#include <optional>

#include "usb/port_path.h"

namespace usb {

// The same physical port on the other side, as its sysfs `peer` link names it;
// nothing where there is no such link (a USB 2 port, a hub that is not plugged
// in, no port at all) and for a root hub, which is no port.
std::optional<PortPath> peer_port(const PortPath& port);

}  // namespace usb

#endif
