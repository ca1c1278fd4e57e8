#ifndef LUMORA_USB_CONTROL_REQUEST_H
#define LUMORA_USB_CONTROL_REQUEST_H

// Every vendor request of the updater goes through here: each has a time
// limit, and a board that is gone or silent is recognised as lost, after
// which nothing more is sent to it.

#include <libusb.h>

#include <cstdint>

namespace usb {

// The limit of every request that has none of its own: 5 s, or the
// milliseconds in LUMORA_USB_TIMEOUT_MS (read once; for tests and diagnosis).
unsigned int request_timeout_ms();
// Overrides the limit for the rest of the process (tests).
void set_request_timeout_ms(unsigned int milliseconds);

// libusb_control_transfer on the default endpoint, with its result: the bytes
// moved or a negative libusb error code. LIBUSB_ERROR_NO_DEVICE and
// LIBUSB_ERROR_TIMEOUT mark the link lost (link_state.h); on a lost link
// nothing is sent and the call returns the error of the loss at once.
int control_transfer(libusb_device_handle* handle, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                     unsigned int timeout_ms);
// The same with request_timeout_ms().
int control_transfer(libusb_device_handle* handle, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length);

}  // namespace usb

#endif
