#ifndef LUMORA_USB_LINK_STATE_H
#define LUMORA_USB_LINK_STATE_H

// Whether a board can still be talked to. Once a board is lost, every
// operation on it must end at once: a board that was unplugged or stopped
// answering would only turn each further request into another failure and
// another wait.

#include <libusb.h>

namespace usb {

enum class LinkLoss {
    none,
    unplugged,   // a request found no device: unplugged or reset
    no_answer,   // a request ran out of time
    flash_busy,  // the flash answered busy for longer than any erase or write takes
};

LinkLoss link_loss(libusb_device_handle* handle);
bool link_lost(libusb_device_handle* handle);
// The first loss is kept: it is what happened.
void mark_link_lost(libusb_device_handle* handle, LinkLoss loss);
// A board that left one request unanswered may answer the next: with retries
// allowed, that one loss is forgiven before the retry checks the board again.
void forgive_no_answer(libusb_device_handle* handle);
// Called when the handle is closed, so that a later handle at the same address starts clean.
void forget_link(libusb_device_handle* handle);

// "the board was unplugged or reset", ...: to complete a sentence.
const char* describe(LinkLoss loss);

}  // namespace usb

#endif
