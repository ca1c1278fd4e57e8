#include "testing/virtual_board/usbfs_server.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace virtual_board {

namespace {

// The preload library's wire protocol: each message is three native longs.
struct Message {
  unsigned long command;
  unsigned long arg1;
  unsigned long arg2;
};

// From the program under test.
constexpr unsigned long kRequestIoctl = 1;  // arg1 request, arg2 argument
constexpr unsigned long kRequestResult = 2; // answer to kRun: arg1 result, arg2 errno
constexpr unsigned long kRequestRead = 7;   // read(): arg1 buffer, arg2 size
constexpr unsigned long kRequestWrite = 8;  // write(): arg1 buffer, arg2 size
// To the program under test.
constexpr unsigned long kDone = 3;          // arg1 result, arg2 errno
constexpr unsigned long kRun = 4;           // perform the call on the real file yourself
constexpr unsigned long kReadMemory = 5;    // send arg2 bytes from address arg1
constexpr unsigned long kWriteMemory = 6;   // receive arg2 bytes to address arg1 (they follow)

constexpr size_t kSetupSize = 8;

bool receive_all(int fd, void* into, size_t size) {
  auto* bytes = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0 && !(got < 0 && errno == EINTR)) return false;
    if (got > 0) {
      bytes += got;
      size -= static_cast<size_t>(got);
    }
  }
  return true;
}

bool send_all(int fd, const void* from, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(from);
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0 && !(sent < 0 && errno == EINTR)) return false;
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
  }
  return true;
}

// What goes back to the program for one ioctl, sent in one piece.
class Reply {
 public:
  void write_memory(unsigned long address, const void* data, size_t size) {
    append(Message{kWriteMemory, address, size});
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  }
  void done(long result, int error_number) {
    append(Message{kDone, static_cast<unsigned long>(result), static_cast<unsigned long>(error_number)});
  }
  bool send_to(int fd) const { return send_all(fd, bytes_.data(), bytes_.size()); }

 private:
  void append(const Message& message) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&message);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof message);
  }
  std::vector<uint8_t> bytes_;
};

// The kernel's enum usb_device_speed for a sysfs speed text: low 1, full 2, high 3, super 5,
// super plus 6; anything else unknown, 0.
long speed_code(const std::string& speed) {
  const std::pair<const char*, long> codes[] = {{"1.5", 1}, {"12", 2}, {"480", 3}, {"5000", 5}, {"10000", 6}};
  for (const auto& [text, code] : codes) {
    if (speed == text) return code;
  }
  return 0;
}

// Waits up to `milliseconds` (-1: without end) for the program to close the node: true when
// the time ran out.
bool outlived(int fd, int milliseconds) {
  pollfd program{fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&program, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

// One open device node: the URBs in flight belong to it, and the claim it makes.
class Session {
 public:
  Session(int fd, UsbfsDevice& device) : fd_(fd), device_(device) {}

  // Serves requests until the program closes the node or exits; closing gives up the claim.
  void run() {
    Message message;
    bool ok = true;
    while (ok && receive_all(fd_, &message, sizeof message)) {
      if (message.command == kRequestIoctl) {
        ok = ioctl(message.arg1, message.arg2);
      } else if (message.command == kRequestRead) {
        // A usbfs node reads as the device's descriptors (the node's contents here).
        ok = device_.gone ? finish(-1, ENODEV) : pass_through();
      } else {
        ok = finish(-1, EINVAL);  // no write (kRequestWrite)
      }
    }
    std::lock_guard lock(*device_.mutex);
    release_claim();
  }

 private:
  // The fixed part of struct usbdevfs_urb as the program holds it (without the flexible
  // iso_frame_desc array, which control URBs do not use).
  struct UrbFields {
    std::array<uint8_t, offsetof(usbdevfs_urb, iso_frame_desc)> bytes;

    template <typename T>
    T get(size_t offset) const {
      T value;
      std::memcpy(&value, bytes.data() + offset, sizeof value);
      return value;
    }
    void set_int(size_t offset, int value) { std::memcpy(bytes.data() + offset, &value, sizeof value); }
    uint8_t type() const { return bytes[offsetof(usbdevfs_urb, type)]; }
    unsigned long buffer() const { return get<unsigned long>(offsetof(usbdevfs_urb, buffer)); }
    int buffer_length() const { return get<int>(offsetof(usbdevfs_urb, buffer_length)); }
  };

  struct Urb {
    unsigned long address;  // in the program's memory
    UrbFields fields;
    TransferOutcome outcome;
  };

  bool ioctl(unsigned long request, unsigned long argument) {
    const auto code = static_cast<unsigned int>(request);
    // As the kernel's devio.c: after a disconnect only reaping is left.
    if (device_.gone && code != USBDEVFS_REAPURB && code != USBDEVFS_REAPURBNDELAY) return finish(-1, ENODEV);
    switch (code) {
      case USBDEVFS_GET_CAPABILITIES:
        return capabilities(argument);
      case USBDEVFS_SUBMITURB:
        return submit(argument);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return reap(argument);
      case USBDEVFS_DISCARDURB:
        return discard(argument);
      case USBDEVFS_GETDRIVER:
        return get_driver(argument);
      case USBDEVFS_CLAIMINTERFACE:
        return claim(argument);
      case USBDEVFS_RELEASEINTERFACE:
        return release(argument);
      case USBDEVFS_DISCONNECT_CLAIM:
        return disconnect_claim(argument);
      case USBDEVFS_IOCTL:
        return interface_ioctl(argument);
      case USBDEVFS_CONNECTINFO:
        return connect_info(argument);
      case USBDEVFS_GET_SPEED:
        return finish(speed_code(device_.speed), 0);
      case USBDEVFS_CONTROL:
        return control(argument);
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_CLEAR_HALT:
        return kernel_request(request, argument);
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        return finish(0, 0);
      default:
        return finish(-1, ENOTTY);
    }
  }

  // read() on the node: let the program do it on the plain file, so that the file offset
  // (and lseek) work as on the kernel's node.
  bool pass_through() {
    Message result{kRun, 0, 0};
    if (!send_all(fd_, &result, sizeof result) || !receive_all(fd_, &result, sizeof result)) return false;
    if (result.command != kRequestResult) return false;
    return finish(static_cast<long>(result.arg1), static_cast<int>(result.arg2));
  }

  bool finish(long result, int error_number) {
    Reply reply;
    reply.done(result, error_number);
    return reply.send_to(fd_);
  }

  // The ioctl succeeds, its answer (`size` bytes of `data`) written to `address`.
  bool succeed_with(unsigned long address, const void* data, size_t size) {
    Reply reply;
    reply.write_memory(address, data, size);
    reply.done(0, 0);
    return reply.send_to(fd_);
  }

  bool read_memory(unsigned long address, void* into, size_t size) {
    const Message request{kReadMemory, address, size};
    return send_all(fd_, &request, sizeof request) && receive_all(fd_, into, size);
  }

  // Every device here has one interface, 0: the interface number an ioctl names, or
  // nothing when the program is gone.
  std::optional<unsigned int> interface_number(unsigned long argument) {
    unsigned int number = 0;
    if (!read_memory(argument, &number, sizeof number)) return std::nullopt;
    return number;
  }

  // As the kernel's devio.c does them: usbfs is a driver like any other, which holds the
  // interface for the one open file that claimed it.
  bool claim(unsigned long argument) {
    const auto number = interface_number(argument);
    if (!number) return false;
    if (*number != 0) return finish(-1, ENOENT);
    std::lock_guard lock(*device_.mutex);
    return finish_with(claim_interface());
  }

  int claim_interface() {
    if (device_.claimant == this) return 0;
    if (!device_.interface_driver.empty()) return -EBUSY;
    device_.interface_driver = "usbfs";
    device_.claimant = this;
    return 0;
  }

  void release_claim() {
    if (device_.claimant != this) return;
    device_.claimant = nullptr;
    device_.interface_driver.clear();
  }

  bool release(unsigned long argument) {
    const auto number = interface_number(argument);
    if (!number) return false;
    if (*number != 0) return finish(-1, ENOENT);
    std::lock_guard lock(*device_.mutex);
    if (device_.claimant != this) return finish(-1, EINVAL);
    release_claim();
    return finish(0, 0);
  }

  bool get_driver(unsigned long argument) {
    usbdevfs_getdriver request{};
    if (!read_memory(argument, &request, sizeof request.interface)) return false;
    std::lock_guard lock(*device_.mutex);
    if (request.interface != 0 || device_.interface_driver.empty()) return finish(-1, ENODATA);
    std::strncpy(request.driver, device_.interface_driver.c_str(), sizeof request.driver - 1);
    return succeed_with(argument, &request, sizeof request);
  }

  bool disconnect_claim(unsigned long argument) {
    usbdevfs_disconnect_claim request{};
    if (!read_memory(argument, &request, sizeof request)) return false;
    if (request.interface != 0) return finish(-1, EINVAL);
    std::lock_guard lock(*device_.mutex);
    const std::string& driver = device_.interface_driver;
    if (!driver.empty()) {
      const bool named = std::strncmp(request.driver, driver.c_str(), sizeof request.driver) == 0;
      if (driver == "usbfs" || ((request.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
          ((request.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named)) {
        return finish(-1, EBUSY);
      }
      device_.interface_driver.clear();
    }
    return finish_with(claim_interface());
  }

  // USBDEVFS_IOCTL: a request to interface 0's driver, or the kernel's own to unbind that
  // driver or to let drivers bind again.
  bool interface_ioctl(unsigned long argument) {
    usbdevfs_ioctl request{};
    if (!read_memory(argument, &request, sizeof request)) return false;
    if (request.ifno != 0) return finish(-1, EINVAL);
    std::lock_guard lock(*device_.mutex);
    std::string& driver = device_.interface_driver;
    switch (static_cast<unsigned int>(request.ioctl_code)) {
      case USBDEVFS_DISCONNECT:
        if (driver.empty()) return finish(-1, ENODATA);
        if (driver == "usbfs") device_.claimant = nullptr;
        driver.clear();
        return finish(0, 0);
      case USBDEVFS_CONNECT:
        if (!driver.empty()) return finish(-1, EBUSY);
        // A board's vendor interface has no driver that would take it: none bound, 0.
        driver = device_.kernel_driver;
        return finish(driver.empty() ? 0 : 1, 0);
      default:
        return finish(-1, ENOTTY);
    }
  }

  bool connect_info(unsigned long argument) {
    usbdevfs_connectinfo info{};
    info.devnum = static_cast<unsigned int>(device_.address);
    info.slow = device_.speed == "1.5";
    return succeed_with(argument, &info, sizeof info);
  }

  // A synchronous control transfer: answered like a control URB, and failing after the
  // request's own time limit (none: never) when the device does not answer.
  bool control(unsigned long argument) {
    usbdevfs_ctrltransfer request{};
    if (!read_memory(argument, &request, sizeof request)) return false;
    const SetupPacket setup{request.bRequestType, request.bRequest, request.wValue, request.wIndex, request.wLength};
    const auto data = reinterpret_cast<unsigned long>(request.data);
    std::vector<uint8_t> out(setup.is_in() ? 0 : setup.length);
    if (!out.empty() && !read_memory(data, out.data(), out.size())) return false;
    const TransferOutcome outcome = answer(setup, out);
    if (outcome.result == -ETIMEDOUT) {
      return outlived(fd_, request.timeout == 0 ? -1 : static_cast<int>(request.timeout)) && finish(-1, ETIMEDOUT);
    }
    if (outcome.result < 0) return finish(-1, -outcome.result);
    const size_t delivered = std::min<size_t>(outcome.in_data.size(), setup.length);
    Reply reply;
    if (setup.is_in() && delivered > 0) reply.write_memory(data, outcome.in_data.data(), delivered);
    reply.done(setup.is_in() ? static_cast<long>(delivered) : outcome.result, 0);
    return reply.send_to(fd_);
  }

  TransferOutcome answer(const SetupPacket& setup, std::span<const uint8_t> data) {
    std::lock_guard lock(*device_.mutex);
    if (device_.gone) return TransferOutcome{-ENODEV, {}};
    return device_.answer(setup, data);
  }

  bool finish_with(int result) { return result < 0 ? finish(-1, -result) : finish(result, 0); }

  // The kernel turns these ioctls into standard requests of its own, which the device
  // answers (and its transcript shows) like any other transfer.
  bool kernel_request(unsigned long request, unsigned long argument) {
    unsigned int words[2] = {};
    const size_t size = request == USBDEVFS_SETINTERFACE ? sizeof words : sizeof words[0];
    if (!read_memory(argument, words, size)) return false;
    SetupPacket setup;
    if (request == USBDEVFS_SETINTERFACE) {
      setup = {0x01, 0x0B, static_cast<uint16_t>(words[1]), static_cast<uint16_t>(words[0]), 0};
    } else if (request == USBDEVFS_SETCONFIGURATION) {
      const int configuration = static_cast<int>(words[0]);  // -1: unconfigured
      setup = {0x00, 0x09, static_cast<uint16_t>(std::max(configuration, 0)), 0, 0};
    } else {
      setup = {0x02, 0x01, 0, static_cast<uint16_t>(words[0] & 0xFF), 0};  // CLEAR_FEATURE(ENDPOINT_HALT)
    }
    const TransferOutcome outcome = answer(setup, {});
    return outcome.result < 0 ? finish(-1, -outcome.result) : finish(0, 0);
  }

  bool capabilities(unsigned long argument) {
    const uint32_t word = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                          USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                          USBDEVFS_CAP_ZERO_PACKET;
    return succeed_with(argument, &word, sizeof word);
  }

  bool submit(unsigned long argument) {
    Urb urb{argument, {}, {}};
    if (!read_memory(argument, urb.fields.bytes.data(), urb.fields.bytes.size())) return false;
    if (urb.fields.type() != USBDEVFS_URB_TYPE_CONTROL || urb.fields.buffer_length() < static_cast<int>(kSetupSize)) {
      return finish(-1, EINVAL);
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(urb.fields.buffer_length()));
    if (!read_memory(urb.fields.buffer(), buffer.data(), buffer.size())) return false;

    const SetupPacket setup = decode_setup(buffer.data());
    std::span<const uint8_t> out_data;
    if (!setup.is_in()) out_data = {buffer.data() + kSetupSize, std::min<size_t>(setup.length, buffer.size() - kSetupSize)};
    urb.outcome = answer(setup, out_data);
    // A board that never answers: the URB stays in flight until the program discards it.
    if (urb.outcome.result == -ETIMEDOUT) {
      unanswered_.push_back(std::move(urb));
    } else {
      completed_.push_back(std::move(urb));
    }
    return finish(0, 0);
  }

  bool reap(unsigned long argument) {
    if (device_.gone) kill_unanswered();
    if (completed_.empty()) {
      if (device_.gone) return finish(-1, ENODEV);
      // The node is a plain file, always ready to poll, so libusb asks again at once while a
      // request goes unanswered: pace it instead of letting it spin a core.
      if (!unanswered_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return finish(-1, EAGAIN);
    }
    Urb urb = std::move(completed_.front());
    completed_.pop_front();

    const size_t room = static_cast<size_t>(urb.fields.buffer_length()) - kSetupSize;
    const TransferOutcome& outcome = urb.outcome;
    const size_t delivered = std::min(outcome.in_data.size(), room);
    urb.fields.set_int(offsetof(usbdevfs_urb, status), outcome.result < 0 ? outcome.result : 0);
    urb.fields.set_int(offsetof(usbdevfs_urb, actual_length),
                       outcome.result < 0 ? 0 : std::min<int>(outcome.result, static_cast<int>(room)));

    Reply reply;
    if (delivered > 0) reply.write_memory(urb.fields.buffer() + kSetupSize, outcome.in_data.data(), delivered);
    reply.write_memory(urb.address, urb.fields.bytes.data(), urb.fields.bytes.size());
    reply.write_memory(argument, &urb.address, sizeof urb.address);  // *(void**)argument = the URB
    reply.done(0, 0);
    return reply.send_to(fd_);
  }

  // The host controller gives back what was in flight when the device went.
  void kill_unanswered() {
    for (Urb& urb : unanswered_) {
      urb.outcome = TransferOutcome{-ESHUTDOWN, {}};
      completed_.push_back(std::move(urb));
    }
    unanswered_.clear();
  }

  bool discard(unsigned long urb_address) {
    auto found = std::find_if(unanswered_.begin(), unanswered_.end(),
                              [&](const Urb& urb) { return urb.address == urb_address; });
    if (found == unanswered_.end()) return finish(-1, EINVAL);
    Urb cancelled = std::move(*found);
    unanswered_.erase(found);
    cancelled.outcome = TransferOutcome{-ENOENT, {}};
    completed_.push_back(std::move(cancelled));
    return finish(0, 0);
  }

  int fd_;
  UsbfsDevice& device_;
  std::deque<Urb> completed_;
  std::vector<Urb> unanswered_;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "virtual board: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

UsbfsServer::UsbfsServer(const SysfsDevice& device, ControlHandler answer, std::string socket_path,
                         std::shared_ptr<std::mutex> device_lock)
    : socket_path_(std::move(socket_path)) {
  device_.answer = std::move(answer);
  device_.mutex = std::move(device_lock);
  device_.address = device.position.device;
  device_.speed = device.speed;
  if (device.descriptors.hub_ports > 0) device_.kernel_driver = "hub";
  device_.interface_driver = device_.kernel_driver;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) fail("socket path too long: " + socket_path_);
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) fail("socket");
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind " + socket_path_);
  if (listen(listener_, 8) != 0) fail("listen");
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) fail("eventfd");
  acceptor_ = std::thread([this] { accept_connections(); });
}

UsbfsServer::~UsbfsServer() {
  stop_listening();
  {
    // Wakes every blocked receive, so that the threads end.
    std::lock_guard lock(connections_mutex_);
    for (const Connection& connection : connections_) {
      if (!connection.ended) shutdown(connection.fd, SHUT_RDWR);
    }
  }
  for (Connection& connection : connections_) connection.thread.join();
}

void UsbfsServer::unplug() {
  {
    std::lock_guard lock(*device_.mutex);
    device_.gone = true;
  }
  stop_listening();
}

bool UsbfsServer::in_use() {
  std::lock_guard lock(connections_mutex_);
  join_ended();
  return !connections_.empty();
}

// The acceptor takes whoever connected before it goes, so that no program is left with a
// connection nobody serves.
void UsbfsServer::stop_listening() {
  if (listener_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_, &one, sizeof one) != sizeof one) fail("eventfd write");
  acceptor_.join();
  close(listener_);
  close(wake_);
  listener_ = wake_ = -1;
  unlink(socket_path_.c_str());
}

void UsbfsServer::accept_connections() {
  for (;;) {
    pollfd ready[] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready[1].revents) break;
    accept_one();
  }
  pollfd pending{listener_, POLLIN, 0};
  while (poll(&pending, 1, 0) > 0 && accept_one()) {
  }
}

bool UsbfsServer::accept_one() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;  // gone again (ECONNABORTED), or another wake-up (EAGAIN)
  std::lock_guard lock(connections_mutex_);
  join_ended();
  Connection& connection = connections_.emplace_back(Connection{fd, {}});
  connection.thread = std::thread([this, &connection] { serve(connection); });
  return true;
}

void UsbfsServer::join_ended() {
  connections_.remove_if([](Connection& connection) {
    if (!connection.ended) return false;
    connection.thread.join();
    return true;
  });
}

void UsbfsServer::serve(Connection& connection) {
  Session(connection.fd, device_).run();
  std::lock_guard lock(connections_mutex_);
  close(connection.fd);
  connection.ended = true;
}

}  // namespace virtual_board
