#pragma once

#include <libusb.h>

// The probe's `station` mode: a stand-in for a station that serves every board that
// appears, one step each time it appears, until SIGTERM:
//   CYBOOT    writes 01020304 at 0x40000000 and starts there (the board leaves to restart)
//   CYFLASH   writes the smallest boot image (28 bytes: one word at 0x40000000, entry
//             0x40000000) at controller-firmware flash offset 0, after erasing sector 0,
//             and a5a5a5a5 at FPGA flash offset 0
//   a camera  writes its serial number at EEPROM offset 0: the last number of its port,
//             the how-manieth camera at that port it is (from 1), six zero bytes
// One line per board served, "PORT NAME" (its port path as the bus has it); "stopped" at
// SIGTERM, then exit status 0; 1 when a step fails, with the libusb error.
int serve_boards(libusb_context* context);
