// virtual_board_probe: a tiny libusb program for the runner's smoke test.
//   virtual_board_probe id      open the HOLM board, read the system identifier and
//                               firmware flash sector 0; prints "system id 0x30" and
//                               "sector 0 <first 4 bytes in hex>"
//   virtual_board_probe list    prints "devices N", then per table name "NAME open",
//                               "NAME cannot open" or nothing when absent
//   virtual_board_probe boot [NAME]
//                               waits (10 s at most) for board NAME (default CYBOOT),
//                               writes 01020304 at 0x40000000, starts at 0x40000030,
//                               and waits (10 s at most) until it left the bus
//   virtual_board_probe wait NAME
//                               waits (10 s at most) for board NAME, then prints
//                               "NAME open" or "NAME cannot open"
//   virtual_board_probe release with auto-detach on, claims and releases interface 0 of
//                               the HOLM board; libusb's messages go to standard error
//   virtual_board_probe wrap    opens the HOLM board's node itself and hands it to
//                               libusb_wrap_sys_device; prints "wrapped VVVV:PPPP speed N
//                               address A" and the system identifier as `id` does; libusb's
//                               messages go to standard error
//   virtual_board_probe interrupts [parent]
//                               prints "ready" (with parent: sends SIGINT to its parent
//                               process), waits for SIGINT (10 s at most), then half a
//                               second for more, and prints one line per SIGINT: "SIGINT
//                               from the terminal" or "SIGINT from a process"
//   virtual_board_probe station
//                               serves every board that appears until stopped (probe_station.h)
// Exit status 0, or 1 with the libusb error on standard error.
#include <fcntl.h>
#include <libusb.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/virtual_board/board_identity.h"
#include "testing/virtual_board/probe_station.h"

namespace {

using virtual_board::BoardIdentity;

int fail(const char* what, int code) {
  std::fprintf(stderr, "%s: %s\n", what, libusb_error_name(code));
  return 1;
}

constexpr uint16_t kHolm = 0x00F5;

// The system identifier and firmware flash sector 0 of the board open at `handle`.
int print_id(libusb_device_handle* handle) {
  unsigned char id[2] = {0, 0};
  unsigned char sector[256] = {};
  int result = libusb_control_transfer(handle, 0xC0, 0x72, 0, 0, id, 2, 0);
  if (result == 2) {
    std::printf("system id 0x%x\n", id[0] | (id[1] << 8));
    result = libusb_control_transfer(handle, 0xC0, 0xC3, 0, 0, sector, 256, 0);
    if (result == 256) std::printf("sector 0 %02x%02x%02x%02x\n", sector[0], sector[1], sector[2], sector[3]);
  }
  return result < 0 ? fail("transfer", result) : 0;
}

int read_id(libusb_context* context) {
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, kHolm);
  if (!handle) return fail("open", LIBUSB_ERROR_NOT_FOUND);
  const int status = print_id(handle);
  libusb_close(handle);
  return status;
}

// The first board named `name` in the device list, referenced, or null.
libusb_device* find_board(libusb_context* context, const std::string& name) {
  const auto identity = virtual_board::find_identity(name);
  libusb_device** devices = nullptr;
  const ssize_t count = identity ? libusb_get_device_list(context, &devices) : 0;
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(devices[i], &descriptor);
    if (descriptor.idVendor == identity->vendor_id && descriptor.idProduct == identity->product_id) {
      found = libusb_ref_device(devices[i]);
    }
  }
  if (devices) libusb_free_device_list(devices, 1);
  return found;
}

// Boards plugged in later reach the list through libusb's hotplug monitor.
libusb_device* await_board(libusb_context* context, const std::string& name) {
  for (int tries = 0; tries < 200; ++tries) {
    if (libusb_device* device = find_board(context, name)) return device;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

int wait_for(libusb_context* context, const std::string& name) {
  libusb_device* device = await_board(context, name);
  if (!device) return fail("wait", LIBUSB_ERROR_NOT_FOUND);
  libusb_device_handle* handle = nullptr;
  const bool opened = libusb_open(device, &handle) == 0;
  std::printf("%s %s\n", name.c_str(), opened ? "open" : "cannot open");
  if (opened) libusb_close(handle);
  libusb_unref_device(device);
  return 0;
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

// Whether a device is listed at this bus and address.
bool listed(libusb_context* context, uint8_t bus, uint8_t address) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  bool found = false;
  for (ssize_t i = 0; i < count; ++i) {
    found = found || (libusb_get_bus_number(devices[i]) == bus && libusb_get_device_address(devices[i]) == address);
  }
  if (devices) libusb_free_device_list(devices, 1);
  return found;
}

int boot(libusb_context* context, const std::string& name) {
  libusb_device* device = await_board(context, name);
  if (!device) return fail("wait", LIBUSB_ERROR_NOT_FOUND);
  const uint8_t bus = libusb_get_bus_number(device);
  const uint8_t address = libusb_get_device_address(device);
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(device, &handle);
  libusb_unref_device(device);
  if (opened != 0) return fail("open", opened);
  unsigned char code[4] = {1, 2, 3, 4};
  int result = libusb_control_transfer(handle, 0x40, 0xA0, 0x0000, 0x4000, code, 4, 5000);
  if (result == 4) result = libusb_control_transfer(handle, 0x40, 0xA0, 0x0030, 0x4000, nullptr, 0, 5000);
  libusb_close(handle);
  if (result < 0) return fail("transfer", result);
  // The boot loader leaves the bus once started: the next program finds it gone.
  for (int tries = 0; tries < 200 && listed(context, bus, address); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return listed(context, bus, address) ? fail("leave", LIBUSB_ERROR_BUSY) : 0;
}

int release(libusb_context* context) {
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, kHolm);
  if (!handle) return fail("open", LIBUSB_ERROR_NOT_FOUND);
  libusb_set_auto_detach_kernel_driver(handle, 1);
  int result = libusb_claim_interface(handle, 0);
  if (result == 0) result = libusb_release_interface(handle, 0);
  libusb_close(handle);
  return result < 0 ? fail("claim and release", result) : 0;
}

int wrap(libusb_context* context) {
  libusb_device* device = find_board(context, "HOLM");
  if (!device) return fail("find", LIBUSB_ERROR_NOT_FOUND);
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  libusb_unref_device(device);
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open", LIBUSB_ERROR_ACCESS);
  libusb_device_handle* handle = nullptr;
  int status = libusb_wrap_sys_device(context, fd, &handle);
  if (status == 0) {
    libusb_device* wrapped = libusb_get_device(handle);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(wrapped, &descriptor);
    std::printf("wrapped %04x:%04x speed %d address %u\n", descriptor.idVendor, descriptor.idProduct,
                libusb_get_device_speed(wrapped), libusb_get_device_address(wrapped));
    status = print_id(handle);
    libusb_close(handle);
  } else {
    status = fail("wrap", status);
  }
  close(fd);
  return status;
}

volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t from_terminal[8] = {};

void count_interrupt(int, siginfo_t* info, void*) {
  if (interrupts < 8) from_terminal[interrupts] = info->si_code == SI_KERNEL;
  interrupts = interrupts + 1;
}

// Spins rather than sleeps until the first one comes, so that each signal is taken as it
// arrives and two close together are not merged into one pending signal.
int count_interrupts(bool to_parent) {
  struct sigaction action {};
  action.sa_sigaction = count_interrupt;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGINT, &action, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  if (to_parent) kill(getppid(), SIGINT);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (interrupts == 0 && std::chrono::steady_clock::now() < give_up) {
  }
  const auto more_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < more_until) {
  }
  for (int i = 0; i < interrupts && i < 8; ++i) {
    std::printf("SIGINT from %s\n", from_terminal[i] ? "the terminal" : "a process");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "id";
  const std::string name = argc > 2 ? argv[2] : "CYBOOT";
  if (mode == "interrupts") return count_interrupts(argc > 2 && std::string(argv[2]) == "parent");
  libusb_context* context = nullptr;
  const int init = libusb_init(&context);
  if (init < 0) return fail("init", init);
  // What libusb says of the kernel's answers, as an application that shows libusb's warnings sees it.
  if (mode == "release" || mode == "wrap") {
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
  }
  int status = 2;
  if (mode == "id") status = read_id(context);
  if (mode == "list") status = list(context);
  if (mode == "boot") status = boot(context, name);
  if (mode == "wait") status = wait_for(context, name);
  if (mode == "release") status = release(context);
  if (mode == "wrap") status = wrap(context);
  if (mode == "station") status = serve_boards(context);
  libusb_exit(context);
  return status;
}
