/*
 * Checks that the request time limit is positive and that link_lost(nullptr) is false.
 */
#include "usb/control_request.h"
#include "usb/link_state.h"

#include <cstdio>

#include "library_uses.h"

bool use_usb_library() {
    std::printf("usb: request time limit %u ms\n", usb::request_timeout_ms());
    return usb::request_timeout_ms() > 0 && !usb::link_lost(nullptr);
}
