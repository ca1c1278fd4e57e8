/*
 * Polls the USB bus every 20 ms and gives each known board it finds there one step, until a signal
 * handler stores a signal number in stopped_by. serve_boards keeps a set of bus and address pairs,
 * so a board is served once per enumeration and gets its next step when it returns under another
 * address. The product ID picks the step, which goes out as vendor control transfers through send.
 * A failed step is printed and remembered for the exit status, and the loop goes on.
 */
#include "testing/virtual_board/probe_station.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/virtual_board/board_identity.h"
#include "testing/virtual_board/boot_image.h"

namespace {

volatile sig_atomic_t stopped_by = 0;

void stop(int signal_number) { stopped_by = signal_number; }

constexpr uint16_t kBootLoader = 0x00F3, kFlashProgrammer = 0x4720;

int send(libusb_device_handle* handle, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
  const int length = static_cast<int>(data.size());
  const int result = libusb_control_transfer(handle, 0x40, request, value, index, data.data(),
                                             static_cast<uint16_t>(length), 5000);
  // libusb gives the number of bytes moved or a negative error. A short transfer counts as
  // LIBUSB_ERROR_IO here, so 0 means that all the data went out.
  return result == length ? 0 : (result < 0 ? result : LIBUSB_ERROR_IO);
}

int step(libusb_device_handle* handle, uint16_t product, unsigned char port, unsigned char nth) {
  if (product == kBootLoader) {
    const int written = send(handle, 0xA0, 0x0000, 0x4000, {1, 2, 3, 4});
    return written ? written : send(handle, 0xA0, 0x0000, 0x4000, {});
  }
  if (product == kFlashProgrammer) {
    // Each transfer runs only when those before it returned 0; the first error is the result.
    int result = send(handle, 0xC4, 1, 0, {});
    if (!result) result = send(handle, 0xC2, 0, 0, virtual_board::smallest_boot_image());
    return result ? result : send(handle, 0xC5, 0, 0, {0xA5, 0xA5, 0xA5, 0xA5});
  }
  return send(handle, 0xBA, 0x5E, 0, {port, nth, 0, 0, 0, 0, 0, 0});
}

std::string port_path(libusb_device* device) {
  uint8_t ports[7] = {};
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string path = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

const char* name_of(uint16_t vendor, uint16_t product) {
  for (const virtual_board::BoardIdentity& identity : virtual_board::known_identities()) {
    if (identity.vendor_id == vendor && identity.product_id == product) return identity.name.c_str();
  }
  return nullptr;
}

}  // namespace

int serve_boards(libusb_context* context) {
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  bool failed = false;
  std::set<std::pair<int, int>> served;  // bus and address
  std::map<unsigned char, unsigned char> cameras;  // by last port number
  while (!stopped_by) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      libusb_get_device_descriptor(devices[i], &descriptor);
      const char* name = name_of(descriptor.idVendor, descriptor.idProduct);
      const std::pair key{libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i])};
      // The key goes in before the step runs, so a board whose open or step fails is not tried
      // again at this address. Devices with unknown IDs never enter the set.
      if (!name || !served.insert(key).second) continue;
      uint8_t ports[7] = {};
      const int depth = libusb_get_port_numbers(devices[i], ports, sizeof ports);
      const unsigned char port = depth > 0 ? ports[depth - 1] : 0;
      const bool camera = descriptor.idProduct != kBootLoader && descriptor.idProduct != kFlashProgrammer;
      libusb_device_handle* handle = nullptr;
      int result = libusb_open(devices[i], &handle);
      if (result == 0) {
        // The count rises once a camera could be opened, even when its step then fails; other
        // boards get 0 and leave the counts alone.
        result = step(handle, descriptor.idProduct, port, camera ? ++cameras[port] : 0);
        libusb_close(handle);
      }
      failed = failed || result;
      if (result) std::fprintf(stderr, "%s %s: %s\n", port_path(devices[i]).c_str(), name, libusb_error_name(result));
      else std::printf("%s %s\n", port_path(devices[i]).c_str(), name);
      std::fflush(stdout);
    }
    if (devices) libusb_free_device_list(devices, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("stopped by signal %d\n", static_cast<int>(stopped_by));
  return failed ? 1 : 0;
}
