#ifndef LUMORA_FIRMWARE_UPDATER_DEVICE_LISTING_H
#define LUMORA_FIRMWARE_UPDATER_DEVICE_LISTING_H

// --list: one line per supported device on standard output, by port path:
//   PORT NAME SPEED [ERROR]
// e.g. "2-1.4 HOLM 5000", or "2-1.3 GALEN 5000 LIBUSB_ERROR_ACCESS" for a
// device that cannot be opened (no permission, most often). Nothing is sent
// to any board and nothing is locked. With `as_json`, one object a line
// instead (run_record_json.h). Returns the exit status.
int list_devices(bool as_json);

#endif
