#pragma once

#include <libusb.h>

// The probe's `station` mode: a stand-in for a station that serves every board that
// appears, one step each time it appears, until SIGTERM or SIGINT:
//   CYBOOT    writes 01020304 at 0x40000000 and starts there (the board leaves to restart)
//   CYFLASH   writes smallest_boot_image() (boot_image.h) at controller-firmware flash
//             offset 0, after erasing its first 64 KiB, and a5a5a5a5 at FPGA flash offset 0
//   a camera  writes its serial number at EEPROM offset 0: the last number of its port,
//             the how-manieth camera at that port it is (from 1), six zero bytes
// One line per board served, "PORT NAME" (its port path as the bus has it), or on standard
// error "PORT NAME: LIBUSB_ERROR_..." when its step failed; at SIGTERM or SIGINT "stopped by
// signal N", then exit status 0, or 1 when a step failed.
int serve_boards(libusb_context* context);
