// virtual_board_probe: a tiny libusb program for the runner's smoke test.
//   virtual_board_probe id      open the HOLM board, read the system identifier and
//                               firmware flash sector 0; prints "system id 0x30" and
//                               "sector 0 <first 4 bytes in hex>"
//   virtual_board_probe list    prints "devices N", then per table name "NAME open",
//                               "NAME cannot open" or nothing when absent
//   virtual_board_probe boot    on CYBOOT: writes 01020304 at 0x40000000, starts at 0x40000030
// Exit status 0, or 1 with the libusb error on standard error.
#include <libusb.h>

#include <cstdio>
#include <string>

#include "testing/virtual_board/board_identity.h"

namespace {

using virtual_board::BoardIdentity;

int fail(const char* what, int code) {
  std::fprintf(stderr, "%s: %s\n", what, libusb_error_name(code));
  return 1;
}

int read_id(libusb_context* context) {
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F5);
  if (!handle) return fail("open", LIBUSB_ERROR_NOT_FOUND);
  unsigned char id[2] = {0, 0};
  unsigned char sector[256] = {};
  int result = libusb_control_transfer(handle, 0xC0, 0x72, 0, 0, id, 2, 0);
  if (result == 2) {
    std::printf("system id 0x%x\n", id[0] | (id[1] << 8));
    result = libusb_control_transfer(handle, 0xC0, 0xC3, 0, 0, sector, 256, 0);
    if (result == 256) std::printf("sector 0 %02x%02x%02x%02x\n", sector[0], sector[1], sector[2], sector[3]);
  }
  libusb_close(handle);
  return result < 0 ? fail("transfer", result) : 0;
}

int list(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) return fail("list", static_cast<int>(count));
  std::printf("devices %zd\n", count);
  for (const BoardIdentity& identity : virtual_board::known_identities()) {
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      libusb_get_device_descriptor(devices[i], &descriptor);
      if (descriptor.idVendor != identity.vendor_id || descriptor.idProduct != identity.product_id) continue;
      libusb_device_handle* handle = nullptr;
      const bool opened = libusb_open(devices[i], &handle) == 0;
      std::printf("%s %s\n", identity.name.c_str(), opened ? "open" : "cannot open");
      if (opened) libusb_close(handle);
    }
  }
  libusb_free_device_list(devices, 1);
  return 0;
}

int boot(libusb_context* context) {
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F3);
  if (!handle) return fail("open", LIBUSB_ERROR_NOT_FOUND);
  unsigned char code[4] = {1, 2, 3, 4};
  int result = libusb_control_transfer(handle, 0x40, 0xA0, 0x0000, 0x4000, code, 4, 5000);
  if (result == 4) result = libusb_control_transfer(handle, 0x40, 0xA0, 0x0030, 0x4000, nullptr, 0, 5000);
  libusb_close(handle);
  return result < 0 ? fail("transfer", result) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "id";
  libusb_context* context = nullptr;
  const int init = libusb_init(&context);
  if (init < 0) return fail("init", init);
  int status = 2;
  if (mode == "id") status = read_id(context);
  if (mode == "list") status = list(context);
  if (mode == "boot") status = boot(context);
  libusb_exit(context);
  return status;
}
