/*
 * Wraps each libusb control transfer in a check before and a record after. The loss stored for the
 * handle is looked up first and turned into an error code; a transfer that then finds no device or
 * times out stores a loss for the next call to find. Calls without a limit of their own share one
 * process-wide setting.
 */
#include "usb/control_request.h"

#include "usb/link_state.h"
#include "usb/time_limit.h"

namespace usb {
namespace {

constexpr unsigned int default_timeout_ms = 5000;

TimeLimit& timeout_setting() {
    static TimeLimit setting("LUMORA_USB_TIMEOUT_MS", default_timeout_ms, default_timeout_ms * 12);
    return setting;
}

int error_of(LinkLoss loss) {
    // Called only with a real loss: none would come out as LIBUSB_ERROR_IO too, the code that
    // flash_busy gets.
    return loss == LinkLoss::unplugged ? LIBUSB_ERROR_NO_DEVICE
                                       : loss == LinkLoss::no_answer ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
}

}  // namespace

unsigned int request_timeout_ms() { return timeout_setting().milliseconds(); }

void set_request_timeout_ms(unsigned int milliseconds) { timeout_setting().set(milliseconds); }

int control_transfer(libusb_device_handle* handle, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                     unsigned int timeout_ms) {
    if (const LinkLoss loss = link_loss(handle); loss != LinkLoss::none) {
        return error_of(loss);
    }
    // libusb takes a timeout of 0 as no limit at all, so 0 is replaced by the process-wide limit.
    const int result = libusb_control_transfer(handle, request_type, request, value, index, data, length,
                                               timeout_ms == 0 ? request_timeout_ms() : timeout_ms);
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        mark_link_lost(handle, LinkLoss::unplugged);
    } else if (result == LIBUSB_ERROR_TIMEOUT) {
        mark_link_lost(handle, LinkLoss::no_answer);
    }
    return result;
}

int control_transfer(libusb_device_handle* handle, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length) {
    return control_transfer(handle, request_type, request, value, index, data, length, request_timeout_ms());
}

}  // namespace usb
