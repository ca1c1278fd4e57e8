// virtual_board_bench: control transfers per second through the runner.
//   virtual_board_bench [COUNT]   runs itself as the client under this build's
//                                 lumora-virtual-board (default COUNT 20000)
//   virtual_board_bench --client COUNT
//                                 the client: COUNT reads of one 256-byte flash sector from
//                                 the HOLM board, then one line with the rate
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int client(long count) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) < 0) return 1;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F5);
  if (!handle) {
    std::fprintf(stderr, "no emulated board\n");
    return 1;
  }
  unsigned char sector[256];
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const int result = libusb_control_transfer(handle, 0xC0, 0xC3, 0, static_cast<uint16_t>(i & 0xFFFF), sector, 256, 0);
    if (result != 256) {
      std::fprintf(stderr, "transfer %ld: %s\n", i, libusb_error_name(result));
      return 1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%ld control transfers of 256 bytes in %.3f s: %.0f transfers/s\n", count, elapsed.count(),
              count / elapsed.count());
  libusb_close(handle);
  libusb_exit(context);
  return 0;
}

// The runner of this build, unless LUMORA_BINARY_DIR points at another build folder.
std::string runner_path() {
  const char* from_environment = std::getenv("LUMORA_BINARY_DIR");
  if (from_environment) return std::string(from_environment) + "/lumora-virtual-board";
  return LUMORA_VIRTUAL_BOARD_RUNNER;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--client") return client(std::atol(argv[2]));
  const std::string count = argc >= 2 ? argv[1] : "20000";
  const std::string runner = runner_path();
  execl(runner.c_str(), runner.c_str(), "--", argv[0], "--client", count.c_str(), static_cast<char*>(nullptr));
  std::perror(runner.c_str());
  return 127;
}
