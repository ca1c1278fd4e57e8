#ifndef LUMORA_BOARDS_UTILS_FX3_BOOT_IMAGE_H
#define LUMORA_BOARDS_UTILS_FX3_BOOT_IMAGE_H

// The record walk of a boot image already in memory, apart from libusb so
// that it can run against anything that answers the boot loader's requests.

#include <cstdint>
#include <functional>

// One host-to-device request 0xA0 to the boot loader: wValue, wIndex and the
// data stage (none for the start request). Answers as libusb_control_transfer
// does: the bytes sent, or a negative libusb error code.
using BootLoaderRequest =
    std::function<int(std::uint16_t value, std::uint16_t index, const unsigned char* data, std::uint16_t length)>;

// The result of a download that a stop request (usb/stop_request.h) ended
// before its next request; it prints nothing.
constexpr int boot_download_stopped = -8;

// Writes `length` bytes at `address` in 2,048-byte requests. Returns 0 when
// every request was accepted in full, -1 at the first that was not,
// boot_download_stopped before one that a stop request kept back.
int write_boot_loader_ram(const BootLoaderRequest& send, const unsigned char* data, std::uint32_t address,
                          int length);

// Checks the whole image before anything is sent: a file shorter than its
// 4-byte header, a record running past the end, no end record, or a checksum
// that is not the sum of the data words. Prints the reason on standard output
// and returns -5 (malformed) or -4 (checksum); 0 for a sound image.
int check_boot_image(const unsigned char* image, int size);

// What download_boot_image returns when the boot loader refused the start
// request (a stall or any failure but those of a board leaving the bus).
constexpr int start_refused = -7;

// Checks the `size` bytes of `image` as check_boot_image does, then sends every
// section and the start request for the entry address. Returns 0 (the start
// request completed, or ended as a board leaving the bus to start its firmware
// does: no device, an I/O error, no answer), -3 (RAM write failed),
// `start_refused`, boot_download_stopped (a stop request came before the next
// request), or the refusal of check_boot_image with nothing sent.
int download_boot_image(const BootLoaderRequest& send, const unsigned char* image, int size);

#endif
